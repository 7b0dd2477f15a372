#pragma once
// The chat server's HTTP API: every operation is one POST of a protobuf message to the
// base address followed by a "/v1/..." path, answered by a protobuf message or, on a
// refusal, by an ErrorResponse.
//
//   auto http = Http{executor, "https://chat.example/"}.with_session(token);
//   auto thread = co_await http.call(op::thread, request);   // std::expected<ThreadResponse, Error>
//   auto file = co_await http.upload(channel, "plot.png", bytes);
//
// A call may be abandoned at any point (a lost race): the request is cancelled at once.

#include "zarnet_client/error.hpp"

#include "zarnet/api/v1/api.pb.h"
#include "zarnet/file/v1/file.pb.h"
#include "zarnet_platform/http.hpp"
#include "zarnet_platform/secret.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarnet_client::http {

namespace api = zarnet::api::v1;
using error::Error;
template <class T>
using Result = boost::asio::awaitable<std::expected<T, Error>>;

// A path of the API typed by the messages it exchanges.
template <class Request, class Answer>
struct Operation {
  std::string_view path;
};

// Every operation this system calls with a protobuf request.
namespace op {
template <class Request, class Answer>
using Op = const Operation<Request, Answer>;
inline constexpr Op<api::ListChannelsRequest, api::ListChannelsResponse> list_channels{"/v1/channels/list"};
inline constexpr Op<api::ListPeopleRequest, api::ListPeopleResponse> list_people{"/v1/people/list"};
inline constexpr Op<api::ListMembersRequest, api::ListMembersResponse> list_members{"/v1/channels/members"};
inline constexpr Op<api::GetCommunityRequest, api::GetCommunityResponse> get_community{"/v1/community/get"};
inline constexpr Op<api::HistoryRequest, api::HistoryResponse> history{"/v1/channels/history"};
inline constexpr Op<api::ThreadRequest, api::ThreadResponse> thread{"/v1/threads/get"};
inline constexpr Op<api::GetMessageRequest, api::GetMessageResponse> get_message{"/v1/messages/get"};
inline constexpr Op<api::PinsRequest, api::PinsResponse> pins{"/v1/channels/pins"};
inline constexpr Op<api::CallHistoryRequest, api::CallHistoryResponse> call_history{"/v1/calls/history"};
inline constexpr Op<api::ListWorkflowsRequest, api::ListWorkflowsResponse> list_workflows{"/v1/workflows/list"};
inline constexpr Op<api::RunWorkflowRequest, api::RunWorkflowResponse> run_workflow{"/v1/workflows/run"};
inline constexpr Op<api::AgentFlowRequest, api::AgentFlowResponse> agent_flow{"/v1/agents/flow"};
inline constexpr Op<api::CreateDraftRequest, api::CreateDraftResponse> create_draft{"/v1/agents/drafts/create"};
inline constexpr Op<api::AgentFileSearchRequest, api::AgentFileSearchResponse> file_search{"/v1/agents/files/search"};
inline constexpr Op<api::AgentCallTranscriptRequest, api::AgentCallTranscriptResponse> call_transcript{"/v1/agents/call-transcript"};
inline constexpr Op<api::CreateApprovalRequest, api::CreateApprovalResponse> create_approval{"/v1/agents/approvals/create"};
inline constexpr Op<api::WaitDecisionsRequest, api::WaitDecisionsResponse> wait_decisions{"/v1/agents/decisions/wait"};
inline constexpr Op<api::SaveCheckpointRequest, api::SaveCheckpointResponse> save_checkpoint{"/v1/agents/sessions/checkpoint"};
inline constexpr Op<api::CreatePushRequest, api::CreatePushResponse> create_push{"/v1/agents/pushes/create"};
inline constexpr Op<api::CreateNoteRequest, api::CreateNoteResponse> create_note{"/v1/agents/notes/create"};
inline constexpr Op<api::ReadNoteRequest, api::ReadNoteResponse> read_note{"/v1/agents/notes/read"};
inline constexpr Op<api::DeleteNoteRequest, api::DeleteNoteResponse> delete_note{"/v1/agents/notes/delete"};
inline constexpr Op<api::FindNotesRequest, api::FindNotesResponse> find_notes{"/v1/agents/notes/find"};
inline constexpr Op<api::AgentSearchRequest, api::AgentSearchResponse> agent_search{"/v1/agents/search"};
inline constexpr Op<api::FileContentRequest, api::FileContentResponse> file_content{"/v1/files/content"};
inline constexpr Op<api::FileTextRequest, api::FileTextResponse> file_text{"/v1/files/text"};
}  // namespace op

// The query of an upload: "channel=...&name=..." as application/x-www-form-urlencoded.
std::string upload_query(std::string_view channel, std::string_view name);

class Http {
public:
  // Every trailing "/" of the base address is dropped; paths are appended as text.
  // The HTTP client's transfers run on `executor`; it has no time-outs, no user agent,
  // follows no redirect (one would carry the token elsewhere) and takes its proxy from
  // the environment. Aborts if the client cannot be set up (only a broken TLS library
  // does that).
  Http(boost::asio::any_io_executor executor, std::string_view base);

  // Every later request carries the token as a bearer token, replacing an earlier one.
  // A token with a byte outside tab and 32-126 makes every request fail before it is
  // sent (an Http error of kind InvalidHeader whose text leaves the token out), so
  // that it cannot add headers of its own.
  Http with_session(std::string token) &&;

  const std::string& base() const { return base_; }

  // The exchange itself: POSTs the body and decodes a 2xx answer as Answer.
  template <class Answer>
  Result<Answer> post(std::string_view path, std::string_view content_type, std::string body) const {
    return decoded<Answer>(exchange(path, content_type, std::move(body)));
  }

  template <class Answer, class Request>
  Result<Answer> call(std::string_view path, const Request& request) const {
    return post<Answer>(path, protobuf_type, encode(request));
  }

  template <class Request, class Answer>
  Result<Answer> call(const Operation<Request, Answer>& operation, const Request& request) const {
    return call<Answer>(operation.path, request);
  }

  // Stores a file in a conversation; the answer is what a message attaches.
  Result<zarnet::file::v1::File> upload(std::string_view channel, std::string_view name,
                                        std::string content) const;

  Result<std::vector<api::ChannelInfo>> list_channels() const;
  // Everyone the caller may see when `ids` is empty.
  Result<std::vector<api::PersonInfo>> people(std::span<const std::string> ids) const;
  Result<std::vector<std::string>> members(std::string_view channel) const;
  Result<api::GetCommunityResponse> community() const;
  Result<api::HistoryResponse> history(const api::HistoryRequest& request) const;

private:
  static constexpr std::string_view protobuf_type = "application/x-protobuf";

  static std::string encode(const google::protobuf::MessageLite& message);
  static std::expected<void, Error> decode(std::string_view body, google::protobuf::Message& into);

  // Everything the request needs is copied before this returns, so the awaitable
  // outlives neither the Http value nor the arguments.
  Result<std::string> exchange(std::string_view path, std::string_view content_type,
                               std::string body) const;

  template <class Answer>
  static Result<Answer> decoded(Result<std::string> sent) {
    auto body = co_await std::move(sent);
    if (!body) co_return std::unexpected(std::move(body.error()));
    Answer answer;
    if (auto done = decode(*body, answer); !done) co_return std::unexpected(std::move(done.error()));
    co_return answer;
  }

  std::string base_;
  std::optional<zarnet_platform::Secret> session_;
  zarnet_platform::http::Client client_;
};

}  // namespace zarnet_client::http
