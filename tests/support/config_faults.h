/*
 * Pairs whole configuration texts with the verdict and the exact explanation expected for each, as
 * plain compile-time data with no code to run. A test can walk the table, hand each text to frpc
 * or to the explaining code, and compare the answers with the same entry's other fields. The texts
 * mix TOML, YAML, JSON and INI, and no field says which, so the format has to be told from the
 * text or supplied by the test. Entries don't depend on each other, but within an entry the text
 * and the expected words must change together, because the explanations quote line numbers, names
 * and values from the text.
 */
#pragma once

// Configurations with the faults people make most, each with the real frpc
// 0.65.0's verdict on it (tests/real checks it is still that) and relaydeck's
// explanation, line by line: after frpc's words when frpc refuses, the
// warnings when frpc accepts what the tunnel does not survive.
namespace relaydeck::testing {

// An aggregate filled by position, so a field added or moved here must be added or moved in each
// entry below. The members point to string literals, which live as long as the program; compare
// them by content, since equal pointers are not guaranteed for equal words.
struct ConfigFault {
  // Unique within the table, so a failing entry can be told from its label alone.
  const char* name;
  const char* text;
  // Accepted does not mean faultless: same-remote-port passes although both proxies ask for 6000,
  // and its explanation is then a warning.
  bool accepted;          // frpc verify exits 0
  const char* frpcSays;   // its words when it refuses
  // Adjacent literals join into one string, so each piece needs its own line feed, the last one
  // included. Lines follow the order of the text, and a long list is cut: many-faults has 15
  // unknown keys, 12 are listed and the closing line counts the other 3. Warnings carry a prefix
  // that explanations of a refusal lack. Columns also count from 1: in unterminated, the second
  // line is 26 characters long and the missing quote is reported at column 27. No explanation
  // repeats the value of a token or secretKey.
  const char* explained;  // relaydeck's lines, each ended by a line feed
};

// Some entries matter as contrasts. Port 70000 is refused as a localPort but accepted as a
// remotePort, so one gives an explanation and the other a warning. In unplaced no line can be
// blamed, which pins the fallback sentence. In case-only the keys differ from the real ones just
// in letter case; frpc accepts them, and the empty explanation requires silence instead of a
// spelling hint.
inline constexpr ConfigFault kConfigFaults[] = {
    {"after-proxies",
     "serverAddr = \"127.0.0.1\"\nserverPort = 7000\n\n[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\nlocalPort = 22\nwebServer.port = 7400\n",
     false, "unmarshal ProxyConfig error: json: unknown field \"webServer\"",
     "第 8 行：webServer 是整个客户端的设置，但写在了 [[proxies]] 之后，frpc 把它读成了代理 ssh 的设置；请把它移到第一个 [[proxies]]（第 4 行）之前\n"},
    {"after-visitors",
     "proxies: []\nvisitors:\n  - name: v\n    type: stcp\n    serverName: ssh\n    bindPort: 9000\n    serverAddr: 127.0.0.1\n",
     false, "unmarshal VisitorConfig error: json: unknown field \"serverAddr\"",
     "第 7 行：serverAddr 是整个客户端的设置，但写在了访问者 v 之中；请把它移到顶层\n"},
    {"ini-names",
     "server_addr = \"127.0.0.1\"\nserver_port = 7000\ntoken = \"s3cret-token\"\n",
     false, "json: unknown field \"server_addr\"",
     "第 1 行：server_addr 是旧版 INI 格式的写法，frpc 在这里不认识；请改写为 serverAddr\n"
     "第 2 行：server_port 是旧版 INI 格式的写法，frpc 在这里不认识；请改写为 serverPort\n"
     "第 3 行：token 是旧版 INI 格式的写法，frpc 在这里不认识；请改写为 auth.token\n"},
    {"ini-proxy-names",
     "serverAddr: 127.0.0.1\nproxies:\n  - name: ssh\n    type: tcp\n    local_port: 22\n    remote_port: 6000\n",
     false, "unmarshal ProxyConfig error: json: unknown field \"local_port\"",
     "第 5 行：代理 ssh 的 local_port 是旧版 INI 格式的写法，frpc 在这里不认识；请改写为 localPort\n"
     "第 6 行：代理 ssh 的 remote_port 是旧版 INI 格式的写法，frpc 在这里不认识；请改写为 remotePort\n"},
    {"near-miss",
     "severAddr = \"127.0.0.1\"\n\n[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\nlocalPort = 22\nremotPort = 6000\n",
     false, "unmarshal ProxyConfig error: json: unknown field \"remotPort\"",
     "第 1 行：frpc 不认识 severAddr，是不是想写 serverAddr？\n"
     "第 7 行：frpc 不认识代理 ssh 的 remotPort，是不是想写 remotePort？\n"},
    {"proxy-table",
     "[[proxy]]\nname = \"ssh\"\ntype = \"tcp\"\nlocalPort = 22\n",
     false, "json: unknown field \"proxy\"",
     "第 1 行：frpc 不认识 [[proxy]]，代理要写在 [[proxies]] 下\n"},
    {"proxies-single",
     "[proxies]\nname = \"ssh\"\ntype = \"tcp\"\nlocalPort = 22\n",
     false, "json: cannot unmarshal object into Go struct field ClientConfig.proxies of type []v1.TypedProxyConfig",
     "第 1 行：[proxies] 少了一对方括号：每个代理写作 [[proxies]]\n"},
    {"proxie-visitor",
     "[[proxie]]\nname = \"ssh\"\ntype = \"tcp\"\nlocalPort = 22\n\n[[visitor]]\nname = \"v\"\ntype = \"stcp\"\nserverName = \"ssh\"\nbindPort = 9000\n",
     false, "json: unknown field \"proxie\"",
     "第 1 行：frpc 不认识 [[proxie]]，代理要写在 [[proxies]] 下\n"
     "第 6 行：frpc 不认识 [[visitor]]，访问者要写在 [[visitors]] 下\n"},
    {"stcp-remote-port",
     "[[proxies]]\nname = \"secret\"\ntype = \"stcp\"\nsecretKey = \"k3y\"\nlocalPort = 22\nremotePort = 6000\n",
     false, "unmarshal ProxyConfig error: json: unknown field \"remotePort\"",
     "第 6 行：代理 secret 的类型 stcp 没有 remotePort（那是 tcp、udp 代理的设置）；stcp 代理特有的是 secretKey、allowUsers\n"},
    {"tcp-domains-json",
     "{\n  \"serverAddr\": \"127.0.0.1\",\n  \"proxies\": [\n    {\n      \"name\": \"ssh\",\n      \"type\": \"tcp\",\n      \"localPort\": 22,\n      \"customDomains\": [\"example.test\"],\n      \"secretKey\": \"k3y\"\n    }\n  ]\n}\n",
     false, "unmarshal ProxyConfig error: json: unknown field \"customDomains\"",
     "第 8 行：代理 ssh 的类型 tcp 没有 customDomains（那是 http、https、tcpmux 代理的设置）；tcp 代理特有的是 remotePort\n"
     "第 9 行：代理 ssh 的类型 tcp 没有 secretKey（那是 stcp、sudp、xtcp 代理的设置）；tcp 代理特有的是 remotePort\n"},
    {"unknown-type",
     "[[proxies]]\nname = \"ssh\"\ntype = \"tcpp\"\nlocalPort = 22\n",
     false, "unknown proxy type: tcpp",
     "第 3 行：代理 ssh 的类型 tcpp 不存在；可用的类型：tcp、udp、http、https、tcpmux、stcp、sudp、xtcp。是不是想写 tcp？\n"},
    {"unterminated",
     "serverAddr = \"127.0.0.1\"\nauth.token = \"s3cret-token\nserverPort = 7000\n",
     false, "json: cannot unmarshal string into Go value of type v1.ClientConfig",
     "第 2 行第 27 列：TOML 语法错误：字符串缺少结尾的引号 \"\n"},
    {"token-number",
     "serverAddr = \"127.0.0.1\"\nauth.token = 123456\n",
     false, "json: cannot unmarshal number into Go struct field AuthClientConfig.ClientCommonConfig.auth.token of type string",
     "第 2 行：auth.token 应为字符串（加引号），这里写的是整数\n"},
    {"port-string",
     "[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\nlocalPort = \"22\"\n",
     false, "unmarshal ProxyConfig error: json: cannot unmarshal string into Go struct field TCPProxyConfig.ProxyBaseConfig.ProxyBackend.localPort of type int",
     "第 4 行：代理 ssh 的 localPort 应为整数（不加引号），这里写的是字符串\n"},
    {"port-range",
     "[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\nlocalPort = 70000\n",
     false, "proxy ssh: localPort: localPort: port number 70000 must be in the range 0..65535",
     "第 4 行：代理 ssh 的 localPort 是 70000，端口应在 1–65535 之间\n"},
    {"http-no-domain",
     "[[proxies]]\nname = \"web\"\ntype = \"http\"\nlocalPort = 8080\n",
     false, "proxy web: subdomain and custom domains should not be both empty",
     "第 1 行：http 代理 web 既没有 subdomain 也没有 customDomains，frps 不知道把哪些请求交给它；请至少写其中一项\n"},
    {"ini-type",
     "[common]\nserver_addr = 127.0.0.1\n\n[ssh]\ntype = tcpp\nlocal_port = 22\n",
     false, "failed to parse proxy ssh, err: invalid type [tcpp]",
     "第 5 行：代理 ssh 的类型 tcpp 不存在；可用的类型：tcp、udp、http、https、tcpmux、stcp、sudp、xtcp\n"},
    {"unplaced",
     "[[proxies]]\nname = \"mux\"\ntype = \"tcpmux\"\nlocalPort = 22\nsubdomain = \"a\"\n",
     false, "proxy mux: not support multiplexer:",
     "relaydeck 未能在配置中找到这一错误的位置，请以 frpc 的提示为准\n"},
    {"duplicate-names",
     "[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\nlocalPort = 22\n\n[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\nlocalPort = 2222\n",
     true, "",
     "警告：第 2 行和第 7 行：两个代理都叫 ssh，frpc 只会运行其中一个；请给其中一个改名\n"},
    {"no-local-port",
     "[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\nremotePort = 6000\n",
     true, "",
     "警告：第 1 行：tcp 代理 ssh 既没有 localPort 也没有 plugin：frpc 接受，但隧道接不到本地服务；请写上 localPort\n"},
    {"same-remote-port",
     "[[proxies]]\nname = \"a\"\ntype = \"tcp\"\nlocalPort = 22\nremotePort = 6000\n\n[[proxies]]\nname = \"b\"\ntype = \"tcp\"\nlocalPort = 23\nremotePort = 6000\n",
     true, "",
     "警告：第 5 行和第 11 行：代理 a 和代理 b 都用 remotePort 6000，frps 只能把它给其中一个；请改用不同的端口\n"},
    {"remote-port-range",
     "[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\nlocalPort = 22\nremotePort = 70000\n",
     true, "",
     "警告：第 5 行：代理 ssh 的 remotePort 是 70000，端口应在 1–65535 之间；frpc 接受，但 frps 会拒绝\n"},
    {"many-faults",
     "key0 = 1\nkey1 = 1\nkey2 = 1\nkey3 = 1\nkey4 = 1\nkey5 = 1\nkey6 = 1\nkey7 = 1\nkey8 = 1\nkey9 = 1\nkey10 = 1\nkey11 = 1\nkey12 = 1\nkey13 = 1\nkey14 = 1\n",
     false, "json: unknown field \"key0\"",
     "第 1 行：frpc 不认识 key0；请删除这一项，或改成 frpc 的配置项\n"
     "第 2 行：frpc 不认识 key1；请删除这一项，或改成 frpc 的配置项\n"
     "第 3 行：frpc 不认识 key2；请删除这一项，或改成 frpc 的配置项\n"
     "第 4 行：frpc 不认识 key3；请删除这一项，或改成 frpc 的配置项\n"
     "第 5 行：frpc 不认识 key4；请删除这一项，或改成 frpc 的配置项\n"
     "第 6 行：frpc 不认识 key5；请删除这一项，或改成 frpc 的配置项\n"
     "第 7 行：frpc 不认识 key6；请删除这一项，或改成 frpc 的配置项\n"
     "第 8 行：frpc 不认识 key7；请删除这一项，或改成 frpc 的配置项\n"
     "第 9 行：frpc 不认识 key8；请删除这一项，或改成 frpc 的配置项\n"
     "第 10 行：frpc 不认识 key9；请删除这一项，或改成 frpc 的配置项\n"
     "第 11 行：frpc 不认识 key10；请删除这一项，或改成 frpc 的配置项\n"
     "第 12 行：frpc 不认识 key11；请删除这一项，或改成 frpc 的配置项\n"
     "另有 3 处未列出\n"},
    {"case-only",
     "SERVERADDR = \"127.0.0.1\"\n\n[[PROXIES]]\nNAME = \"ssh\"\nType = \"tcp\"\nlocalport = 22\n",
     true, "",
     ""},

};

}  // namespace relaydeck::testing
