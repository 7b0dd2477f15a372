// Node's URL (the WHATWG URL Standard, as browsers implement it) against zarnet's URL
// reader: hand-picked inputs that probe host forms, ports, user information, paths,
// queries and fragments of special, file and other schemes, what each caller of the
// reader is handed (egress proxy targets, git remotes, deep links, addresses the agent
// fetches and search results), and seeded random mixes of them. For every input that
// Node reads, ours must give the same canonical form and parts; for every input that
// Node refuses, ours must refuse too. The one allowed difference: hosts that need IDNA
// (non-ASCII names) are refused by ours.
//
// usage: node url.mjs <zarnet-url-tool>
// ZARNET_PEER_SEED=<text> repeats a run.

import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';

const tool = process.argv[2];
if (!tool) {
  console.error('usage: node url.mjs <url tool>');
  process.exit(2);
}
const seed = process.env.ZARNET_PEER_SEED ?? randomBytes(8).toString('hex');

const fixed = [
  'http://example.com/a?b=1#c', 'HTTP://EXAMPLE.COM:80/', 'http://h:8080', 'http://h:/x', 'http://h:000080/',
  '  http://h/\ta\nb\r ', 'http:h', 'http:\\\\h\\p', 'http:///h', 'https://h:443/', 'ws://h:80/', 'wss://h:443/x',
  'ftp://h:21/', 'http://u:p@h/', 'http://a@b@c/', 'http://a:b:c@h/', 'http://@h/', 'http://:@h/', 'http://u@/',
  'http://u^s:p w@h/', 'http://h/a^b|c{d}e`f', 'http://h/ a"<>', "http://h/?a='b c#d e`", 'http://h/é?é#é',
  'http://h/%2e/./../x/%2E%2e', 'http://h/a/b/../c/./d/..', 'http://ex%41mple.COM/', 'http://h.:8080/',
  'http://127.1/', 'http://0x7f.1/', 'http://2130706433/', 'http://0177.0.0.1/', 'http://0x7F000001/',
  'http://127.0.0.1./', 'http://0/', 'http://0x/', 'http://4294967295/', 'http://4294967296/', 'http://%31%32%37.1/',
  'http://1.2.3/', 'http://1.2.3.4.5/', 'http://a.1/', 'http://foo.09/', 'http://1.2.3.0x100/', 'http://256.0.0.1/',
  'http://0x100000000/', 'http://99999999999999999999/', 'http://08/', 'http://0x1g/', 'http://1..2/',
  'http://[::1]:8080/', 'http://[::ffff:127.0.0.1]/', 'http://[::1.2.3.4]/', 'http://[1:0:0:2:0:0:0:3]/',
  'http://[1:0:0:2:0:0:3:4]/', 'http://[0:0:0:0:0:0:0:0]/', 'http://[2001:DB8::A]/', 'http://[::]:0/',
  'http://[::1/', 'http://[::1::2]/', 'http://[1:2:3:4:5:6:7:8:9]/', 'http://[::1.2.3.04]/', 'http://[::1.2.3]/',
  'http://[1:2:3:4:5:6:7]/', 'http://[:1]/', 'http://[g::1]/', 'http://[1:2:3:4:5:6:1.2.3.4]/',
  'http://[1:2:3:4:5:6:7:1.2.3.4]/', 'http://[::1]x/', 'http://[fe80::1%25eth0]/', 'http://[0:0::0:0:8]/',
  'http://a b/', 'http://%zz/', 'http://a%00b/', 'http://a%2fb/', 'http://a<b/', 'http://a^b/', 'http://a|b/',
  'http://a%25b/', 'http://h:65536/', 'http://h:8x/', 'http://:80/', 'http://', 'http:', 'http://?', 'http://#',
  'http://h?q', 'http://h#f', 'http://h/?#', 'http://h\\x', 'http://h/%zz', 'http://h/%C3%A9', 'HtTpS://H',
  'http://example.com/foo/%2e%2', 'http://h/..', 'http://h/./', 'http://h/a/.%2e/b', 'http://h/a/%2e./b',
  'file:///etc/passwd', 'mailto:a@b', 'foo://h/', '/a/path', 'h:80', '1http://h/',
  // file URLs: empty and localhost hosts, drive letters that ".." never climbs above.
  'file:foo', 'file:/foo', 'file://localhost/x', 'file://LOCALHOST/x', 'file://h/x', 'file://h:80/', 'file://u@h/',
  'file://C:/x/..', 'file:///C|/../x', 'file:c:\\x', 'file:/C|', 'file:C|/..', 'file://[::1]/x', 'file://1.2.3/x',
  'file:///a/%2e%2e/..', 'file:?q#f', 'file:', 'file://h/C:/x', 'file:///c:/a/../../b', 'file://%41/',
  // Other schemes: opaque hosts, empty hosts, opaque paths.
  'zarnet:', 'zarnet://', 'zarnet://h:/', 'zarnet://1.2.3/x', 'zarnet://a%zz/', 'zarnet://team/\\x', 'zarnet:a b',
  'zarnet:a b?x', 'zarnet:a  ', 'zarnet:/', 'zarnet:/.//p', 'zarnet://h?x', 'zarnet://h#x', 'zarnet://u@/x',
  'zarnet://u@:80', 'zarnet://[::1]x/', 'zarnet://h/..', 'zarnet://h:0080', 'xn--zz://a', 'a+b-c.d://x',
  'urn:isbn:0451450523', 'data:text/plain,a b', 'javascript:alert(1)', 'about:blank', 'tel:+1 555',
  // Deep links.
  'zarnet://team/c/7?x=1#m', 'zarnet://team:8443/c/7?x=1#m', 'ZARNET://Team/C', 'zarnet://team', 'zarnet://team/',
  'zarnet://team/c?', 'zarnet://team/c#', 'zarnet://team//c', 'zarnet://team/a%20b/%E2%9C%93?q=%41#%42',
  'zarnet://team/a b?c d#e"f<g>`', 'zarnet://team:0080/c', 'zarnet://user:pw@team/c', 'zarnet://team/a/../b/./c',
  'zarnet://team/%2e%2E/x', 'zarnet:team/c/7', 'zarnet:/c/7', 'zarnet:///c/7', 'zarnet://[::1]:5/x',
  'zarnet://[0:0:0:0:0:0:0:1]/', 'zarnet://[2001:db8:0:0:1:0:0:1]/', 'zarnet://t%41m/', 'zarnet://te\u00e9/x',
  'zarnet://te am/', 'zarnet://team:99999/', 'zarnet://team:8a/', 'zarnet://:80/', '  zarnet://team/\t c \n',
  'zarnet://team/\u2713?\u2713#\u2713', 'zarnet://team/{}|^', 'zarnet://te%00am/', 'zarnet://a^b/',
  // Egress proxy targets (absolute-form) and git remotes.
  'http://example.com:8080/a?b', 'http://127.0.0.1:80/x', 'http://[::ffff:10.0.0.1]/', 'http://0x0a.0.0.1/',
  'https://git.example/owner/repo.git', 'https://git.example:8443/group/sub/repo', 'https://u:t@git.example/o/r',
  'ssh://git@git.example/o/r.git', 'git@git.example:o/r.git', 'git://git.example/o/r', 'https://git.example',
  'https://GIT.example/o/r/', 'https:git.example/o/r',
  // Addresses the agent fetches, as pasted into chat; search result targets.
  'https://host/wiki/Stra%C3%9Fe#History', 'https://host/wiki/Stra\u00dfe#x', 'https://host/a b?q=c d',
  'https://host/wiki/Caf\u00e9?q=\u00fc#\u00e9', 'https://en.example/wiki/A_(b)#Section_2', 'https://host/?q=a+b&c=%zz',
  'https://host/p#a#b', 'http://host/\u00a0x', 'https://host/%F0%9F%98%80/\ud83d\ude00',
];

// Reproducible randomness: SHA-256 of the seed and a counter.
let counter = 0;
function pick(list) {
  const digest = createHash('sha256').update(`${seed}:${counter++}`).digest();
  return list[digest.readUInt32BE(0) % list.length];
}
const schemes = ['http:', 'HTTP:', 'https:', 'ws:', 'wss:', 'ftp:', 'hTtP:', 'file:', 'FILE:', 'zarnet:', 'ZarNet:', 'ssh:',
                 'git+ssh:', 'mailto:'];
const slashes = ['//', '/', '\\\\', '///', '', '/\\'];
const userinfo = ['', '', '', 'u@', 'u:p@', ':@', 'a@b@', 'u:p:q@', '%40@', ' @', 'u%3Ap@', '[x]@', 'ü@'];
const hosts = [
  'C:', 'c|', 'localhost', 'LocalHost',
  'example.com', 'EXAMPLE.com', 'a.b.c', '127.1', '0x7f.1', '2130706433', '0177.0.0.1', '1.2.3', '256.1.1.1',
  '1.2.3.4.', '0x', '09', '0x0.0', '4294967295', '[::1]', '[::ffff:127.0.0.1]', '[1:2:3:4:5:6:7:8]', '[::1.2.3.4]',
  '[2001:db8::]', '[::ffff:0:0]', '%41.com', 'a%2eb', 'a..b', 'a.', 'h%00', 'h h', 'h\t.com', '[::', 'a.1',
  'foo.0x10', '%30x7f.1', 'a%', 'xn--ls8h', '-a-.b',
];
const ports = ['', '', ':', ':80', ':0', ':65535', ':65536', ':08080', ':x', ':443', ':21', ':1a'];
const paths = ['', '/', '/a/b', '/a/../b', '/./x', '/%2e%2E/y', '/a b', '/ü', '/a\\b', '/{}', '//', '/a/..', '/%zz', '/`^|', '/..'];
const queries = ['', '', '?', '?a=1&b', '?\'"<>', '? x', '?ü', '?#'];
const fragments = ['', '', '#', '#f', '# f`', '#ü', '#<>'];

const inputs = [...fixed];
for (let i = 0; i < 4000; i++) {
  inputs.push(pick(schemes) + pick(slashes) + pick(userinfo) + pick(hosts) + pick(ports) + pick(paths) +
              pick(queries) + pick(fragments));
}

function node(input) {
  let url;
  try {
    url = new URL(input);
  } catch {
    return null;
  }
  return [url.href, url.username, url.password, url.hostname, url.port, url.pathname, url.search, url.hash].join('\t');
}

const run = spawnSync(tool, [], {
  input: inputs.map((s) => Buffer.from(s, 'utf8').toString('hex')).join('\n') + '\n',
  maxBuffer: 64 * 1024 * 1024,
});
if (run.status !== 0) {
  console.error(`the tool failed: ${run.stderr}`);
  process.exit(1);
}
const ours = run.stdout.toString('utf8').split('\n');

let failed = 0;
let compared = 0;
for (const [i, input] of inputs.entries()) {
  const theirs = node(input);
  const mine = ours[i] === 'FAIL' ? null : ours[i];
  compared++;
  if (theirs === mine) continue;
  // IDNA: Node maps non-ASCII names to punycode, which ours does not do.
  if (mine === null && theirs !== null && /(^|\.)xn--/.test(theirs.split('\t')[3])) continue;
  failed++;
  if (failed <= 20) {
    console.error(`differs on ${JSON.stringify(input)}\n  node:   ${theirs}\n  zarnet: ${mine}`);
  }
}
console.log(`url: ${compared} inputs compared with Node's URL (seed ${seed})`);
console.log(`${compared - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
