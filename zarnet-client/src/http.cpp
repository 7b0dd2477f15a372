/*
 * Turns calls on the HTTP API into protobuf POST requests and their answers into typed results.
 * exchange builds the request from the base, the path and the session token if there is one; send
 * awaits it and turns a transport failure or a status outside 200 to 299 into an Error. The
 * file-local coroutines pick and file_of then take the wanted field out of a decoded answer and
 * pass an error on unchanged.
 */
#include "zarnet_client/http.hpp"

#include "zarnet_platform/http.hpp"
#include "zarnet_proto/pb.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace zarnet_client::http {
namespace {

namespace platform = zarnet_platform::http;

// A byte a header value may carry without ending the header or starting another.
bool header_safe(std::string_view value) {
  for (const unsigned char c : value) {
    // Tab and 32 to 126 pass; CR, LF, NUL, DEL and bytes above 126 do not. The unsigned type keeps
    // high bytes from comparing as negative.
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// What a non-2xx answer means: the ErrorResponse it carries, else a protocol error.
// An empty body would decode as an ErrorResponse of all defaults, which tells
// nothing: it is no ErrorResponse body, and the status is what is known.
Error refusal(unsigned status, std::string_view body) {
  auto refused = zarnet_proto::pb::decode<api::ErrorResponse>(body);
  if (!refused || body.empty()) {
    return Error::Protocol{
        fmt::format("HTTP {} without an ErrorResponse body", platform::status_text(status))};
  }
  return Error::api(refused->code(), std::move(*refused->mutable_message()),
                    refused->retry_after_ms());
}

// A coroutine, so that exchange, which is not one, can return an error as the same awaitable type
// that send gives.
Result<std::string> fail(Error error) { co_return std::unexpected(std::move(error)); }

// Client and request are taken by value, so the coroutine frame owns them while the call is
// pending.
Result<std::string> send(platform::Client client, platform::Request request) {
  auto answer = co_await client.request(std::move(request));
  if (!answer) co_return std::unexpected(Error::Http{std::move(answer.error())});
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(refusal(answer->status, answer->body));
  }
  co_return std::move(answer->body);
}

template <class Answer, class Out>
Result<Out> pick(Result<Answer> call, auto take) {
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // take gets a mutable answer, so it can move the fields out instead of copying them.
  co_return take(*answer);
}

Result<zarnet::file::v1::File> file_of(Result<api::UploadFileResponse> call) {
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // An absent file would otherwise read as a File of all defaults and look like a successful
  // upload.
  if (!answer->has_file()) co_return std::unexpected(Error::Protocol{"no file in the answer"});
  co_return std::move(*answer->mutable_file());
}

template <class Item>
std::vector<Item> moved_out(google::protobuf::RepeatedPtrField<Item>& items) {
  return {std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())};
}

}  // namespace

// Form encoding, with a space as '+' and other bytes outside the plain set as %XX. Channel
// "general" and name "my file#1.txt" give channel=general&name=my+file%231.txt. Encoding '&' and
// '=' keeps a value from adding a parameter.
std::string upload_query(std::string_view channel, std::string_view name) {
  std::string query;
  auto append = [&](std::string_view key, std::string_view value) {
    query += key;
    query += '=';
    for (const unsigned char c : value) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
          c == '-' || c == '.' || c == '_') {
        query += char(c);
      } else if (c == ' ') {
        query += '+';
      } else {
        query += fmt::format("%{:02X}", c);
      }
    }
  };
  append("channel", channel);
  query += '&';
  append("name", name);
  return query;
}

namespace {

platform::Client make_client(boost::asio::any_io_executor executor) {
  auto client = platform::Client::create(std::move(executor), {});
  if (!client) {
    std::fprintf(stderr, "cannot create the HTTP client: %s\n", client.error().text().c_str());
    // The constructor of Http calls this in its initializer list and has no error to return, so a
    // failure here ends the process.
    std::abort();
  }
  return std::move(*client);
}

// Removes every slash at the end, so that base "host/api//" and path "/v1/files" join as
// "host/api/v1/files". The result is a view into the argument.
std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

}  // namespace

Http::Http(boost::asio::any_io_executor executor, std::string_view base)
    : base_(without_trailing_slashes(base)), client_(make_client(std::move(executor))) {}

// Consumes the object it is called on: the returned Http carries the state, and a token set
// earlier is replaced.
Http Http::with_session(std::string token) && {
  session_.emplace(std::move(token));
  return std::move(*this);
}

std::string Http::encode(const google::protobuf::MessageLite& message) {
  return zarnet_proto::pb::encode(message);
}

std::expected<void, Error> Http::decode(std::string_view body, google::protobuf::Message& into) {
  if (auto done = zarnet_proto::pb::decode(body, into); !done) {
    return std::unexpected(Error::Decode{done.error().text()});
  }
  return {};
}

// Not a coroutine: path and content_type are copied into the request before this returns, so the
// views need only last for the call itself.
Result<std::string> Http::exchange(std::string_view path, std::string_view content_type,
                                   std::string body) const {
  platform::Request request("POST", base_ + std::string(path));
  request.headers.push_back({"Content-Type", std::string(content_type)});
  request.headers.push_back({"Accept", std::string(protobuf_type)});
  if (session_) {
    // Refused here, so that the error text cannot carry the token; nothing is sent.
    if (!header_safe(session_->expose())) {
      return fail(Error::Http{{zarnet_platform::error::Kind::InvalidHeader,
                               "the session token holds a byte that a header cannot carry, so nothing was sent"}});
    }
    request.headers.push_back({"Authorization", "Bearer " + session_->expose()});
  }
  request.body = std::move(body);
  return send(client_, std::move(request));
}

// The body is the raw file content, so channel and name travel in the query instead of in a
// message.
Result<zarnet::file::v1::File> Http::upload(std::string_view channel, std::string_view name,
                                            std::string content) const {
  return file_of(post<api::UploadFileResponse>("/v1/files?" + upload_query(channel, name),
                                               "application/octet-stream", std::move(content)));
}

Result<std::vector<api::ChannelInfo>> Http::list_channels() const {
  return pick<api::ListChannelsResponse, std::vector<api::ChannelInfo>>(
      call(op::list_channels, {}), [](auto& a) { return moved_out(*a.mutable_channels()); });
}

Result<std::vector<api::PersonInfo>> Http::people(std::span<const std::string> ids) const {
  api::ListPeopleRequest request;
  request.mutable_people()->Assign(ids.begin(), ids.end());
  return pick<api::ListPeopleResponse, std::vector<api::PersonInfo>>(
      call(op::list_people, request), [](auto& a) { return moved_out(*a.mutable_people()); });
}

Result<std::vector<std::string>> Http::members(std::string_view channel) const {
  api::ListMembersRequest request;
  request.set_channel(std::string(channel));
  return pick<api::ListMembersResponse, std::vector<std::string>>(
      call(op::list_members, request), [](auto& a) { return moved_out(*a.mutable_members()); });
}

Result<api::GetCommunityResponse> Http::community() const { return call(op::get_community, {}); }

Result<api::HistoryResponse> Http::history(const api::HistoryRequest& request) const {
  return call(op::history, request);
}

}  // namespace zarnet_client::http
