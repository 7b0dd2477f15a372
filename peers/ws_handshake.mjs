// The WebSocket handshake against a server that shares no code with ours: the npm ws
// package serves /v1/ws, protobufjs reads and writes the frames from the same .proto
// files, and Node's own crypto checks the Prove signature over the connection proof
// (Ed25519, and ECDSA P-256 with SHA-256 in r||s form). Our client must come out Ready.
//
// usage: node ws_handshake.mjs <ws-handshake-client program> <proto folder>

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import path from "node:path";

import protobuf from "protobufjs";
import { WebSocketServer } from "ws";

const [tool, protoRoot] = process.argv.slice(2);
if (!tool || !protoRoot) {
  console.error("usage: node ws_handshake.mjs <ws-handshake-client program> <proto folder>");
  process.exit(2);
}

const root = new protobuf.Root();
root.resolvePath = (origin, target) => (path.isAbsolute(target) ? target : path.join(protoRoot, target));
root.loadSync("zarnet/api/v1/api.proto", { keepCase: true });
root.resolveAll();
const ClientFrame = root.lookupType("zarnet.api.v1.ClientFrame");
const ServerFrame = root.lookupType("zarnet.api.v1.ServerFrame");

const community = "did:zarnet:peer-community";

function proofMessage(communityDid, challenge) {
  return Buffer.concat([
    Buffer.from("zarnet-connection-proof-v1"),
    Buffer.from([0]),
    Buffer.from(communityDid, "utf8"),
    Buffer.from([0]),
    challenge,
  ]);
}

// A secret and the public key Node derives from it on its own.
function keyPair(algorithm) {
  const secret = crypto.randomBytes(32);
  if (algorithm === "ed25519") {
    const pkcs8 = Buffer.concat([Buffer.from("302e020100300506032b657004220420", "hex"), secret]);
    const privateKey = crypto.createPrivateKey({ key: pkcs8, format: "der", type: "pkcs8" });
    return { secret, publicKey: crypto.createPublicKey(privateKey) };
  }
  secret[0] &= 0x7f;  // below the group order
  const ecdh = crypto.createECDH("prime256v1");
  ecdh.setPrivateKey(secret);
  const point = ecdh.getPublicKey();
  const jwk = {
    kty: "EC",
    crv: "P-256",
    x: point.subarray(1, 33).toString("base64url"),
    y: point.subarray(33, 65).toString("base64url"),
  };
  return { secret, publicKey: crypto.createPublicKey({ key: jwk, format: "jwk" }) };
}

function verifies(algorithm, publicKey, message, signature) {
  if (algorithm === "ed25519") return crypto.verify(null, message, publicKey, signature);
  return crypto.verify("sha256", message, { key: publicKey, dsaEncoding: "ieee-p1363" }, signature);
}

const send = (socket, frame) => socket.send(ServerFrame.encode(ServerFrame.create(frame)).finish());

async function handshake(algorithm) {
  const { secret, publicKey } = keyPair(algorithm);
  const seen = { hello: null, verified: false, tamperedRefused: false };
  const server = new WebSocketServer({ host: "127.0.0.1", port: 0, path: "/v1/ws" });
  await new Promise((resolve) => server.on("listening", resolve));

  server.on("connection", (socket) => {
    const challenge = crypto.randomBytes(32);
    socket.on("message", (data, isBinary) => {
      assert.ok(isBinary, "the client sends binary frames only");
      const frame = ClientFrame.decode(data);
      if (frame.hello) {
        seen.hello = frame.hello;
        send(socket, { welcome: { challenge, server_time_ms: Date.now(), community } });
      } else if (frame.prove) {
        const proof = proofMessage(community, challenge);
        const signature = Buffer.from(frame.prove.signature);
        seen.verified = frame.prove.key_id === "key-1" && verifies(algorithm, publicKey, proof, signature);
        const tampered = Buffer.from(signature);
        tampered[10] ^= 1;
        seen.tamperedRefused = !verifies(algorithm, publicKey, proof, tampered);
        if (seen.verified) {
          send(socket, { ready: { actor: `${community}:a:peer`, key_id: "key-1" } });
        } else {
          send(socket, { error: { code: 1, message: "the proof does not verify" } });
          socket.close();
        }
      }
    });
  });

  const { port } = server.address();
  const child = spawn(tool, [`ws://127.0.0.1:${port}/v1/ws`, community, algorithm], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  child.stdin.end(secret.toString("hex") + "\n");
  let out = "";
  child.stdout.on("data", (chunk) => (out += chunk));
  const code = await new Promise((resolve) => child.on("exit", resolve));
  server.close();

  assert.equal(seen.hello?.session_token, "peer-token");
  assert.equal(seen.hello?.client_info?.name, "zarnet-client");
  assert.equal(seen.hello?.client_info?.version, "0.0.0");
  assert.ok(seen.verified, `${algorithm}: Node's verify refused our Prove signature`);
  assert.ok(seen.tamperedRefused, `${algorithm}: a tampered signature verified`);
  assert.equal(code, 0, `${algorithm}: the client did not come out Ready`);
  assert.equal(out.trim(), `ready ${community}:a:peer key-1`);
}

let passed = 0;
let failed = 0;
for (const algorithm of ["ed25519", "p256"]) {
  try {
    await handshake(algorithm);
    passed += 1;
  } catch (error) {
    console.error(error);
    failed += 1;
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
