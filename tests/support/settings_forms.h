/*
 * Holds two constant tables of labelled configuration texts and no code that runs. The entries of
 * the first agree on server, login, log, web server and transport values and on two proxies, so a
 * reader can be checked by comparing its results across them. The second is ordered, with the
 * texts frpc refuses at the front, and the count at the end marks where they stop.
 */
#pragma once

// One set of frpc settings written in each form frpc reads, with
// {{ .Envs.RD_SERVER }} standing for the server's address: the unit tests read
// them all to the same facts, and tests/real has the real frpc accept them.
// Then texts relaydeck refuses to read.
namespace relaydeck::testing {

// name is the label that tells entries apart, and text is the complete content of a settings file.
// Both point to string literals, which live as long as the program, so entries can be copied
// freely.
struct SettingsForm {
  const char* name;
  const char* text;
};

// A value changed in one entry has to be changed in all of them, or they no longer state the same
// facts. The "-other-case" entries vary the case of keys but not of values, and also vary the
// layout: tables instead of dotted keys in TOML, flow style in YAML. In "ini" the names differ as
// well: log_file stands for log.to, admin_port for webServer.port, http_proxy for
// transport.proxyURL, and a proxy's name is its section heading. The plain "yaml" entry leaves the
// address template unquoted, so it must be rendered before it is parsed as YAML.
inline constexpr SettingsForm kSameSettingsForms[] = {
    {"toml", R"(user = "u"
serverAddr = "{{ .Envs.RD_SERVER }}"
serverPort = 7001
loginFailExit = false
log.to = "frpc-own.log"
log.level = "debug"
webServer.addr = "127.0.0.2"
webServer.port = 7402
webServer.user = "admin"
webServer.password = "secret"
transport.protocol = "websocket"
transport.proxyURL = "http://127.0.0.1:3128"

[[proxies]]
name = "ssh"
type = "tcp"
localIP = "127.0.0.3"
localPort = 22
remotePort = 6000

[[proxies]]
name = "web"
type = "http"
localPort = 8080
customDomains = ["relaydeck.test"]
)"},
    {"toml-other-case", R"(USER = "u"
ServerAddr = "{{- .Envs.RD_SERVER -}}"
serverport = 7001
LoginFailExit = false
[Log]
To = "frpc-own.log"
LEVEL = "debug"
[webserver]
Addr = "127.0.0.2"
PORT = 7402
User = "admin"
Password = "secret"
[TRANSPORT]
Protocol = "websocket"
proxyUrl = "http://127.0.0.1:3128"
[[Proxies]]
Name = "ssh"
Type = "tcp"
LocalIp = "127.0.0.3"
LOCALPORT = 22
RemotePort = 6000
[[Proxies]]
NAME = "web"
TYPE = "http"
localport = 8080
CustomDomains = ["relaydeck.test"]
)"},
    {"json", R"({
  "user": "u",
  "serverAddr": "{{ .Envs.RD_SERVER }}",
  "serverPort": 7001,
  "loginFailExit": false,
  "log": {"to": "frpc-own.log", "level": "debug"},
  "webServer": {"addr": "127.0.0.2", "port": 7402, "user": "admin", "password": "secret"},
  "transport": {"protocol": "websocket", "proxyURL": "http://127.0.0.1:3128"},
  "proxies": [
    {"name": "ssh", "type": "tcp", "localIP": "127.0.0.3", "localPort": 22, "remotePort": 6000},
    {"name": "web", "type": "http", "localPort": 8080, "customDomains": ["relaydeck.test"]}
  ]
}
)"},
    {"json-other-case", R"({
  "User": "u",
  "SERVERADDR": "{{ .Envs.RD_SERVER }}",
  "ServerPort": 7001,
  "loginfailexit": false,
  "LOG": {"TO": "frpc-own.log", "Level": "debug"},
  "WebServer": {"ADDR": "127.0.0.2", "Port": 7402, "USER": "admin", "PassWord": "secret"},
  "Transport": {"PROTOCOL": "websocket", "ProxyUrl": "http://127.0.0.1:3128"},
  "PROXIES": [
    {"Name": "ssh", "Type": "tcp", "LocalIP": "127.0.0.3", "LocalPort": 22, "REMOTEPORT": 6000},
    {"NAME": "web", "TYPE": "http", "LOCALPORT": 8080, "customdomains": ["relaydeck.test"]}
  ]
}
)"},
    {"yaml", R"(user: u
serverAddr: {{ .Envs.RD_SERVER }}
serverPort: 7001
loginFailExit: false
log:
  to: frpc-own.log
  level: debug
webServer:
  addr: 127.0.0.2
  port: 7402
  user: admin
  password: secret
transport:
  protocol: websocket
  proxyURL: "http://127.0.0.1:3128"
proxies:
  - name: ssh
    type: tcp
    localIP: 127.0.0.3
    localPort: 22
    remotePort: 6000
  - name: web
    type: http
    localPort: 8080
    customDomains: [relaydeck.test]
)"},
    {"yaml-other-case", R"(# comments, quoting and flow style as YAML allows
User: 'u'
serveraddr: "{{ .Envs.RD_SERVER }}"
SERVERPORT: 7001
LoginFailExit: false
Log: {To: frpc-own.log, Level: debug}
WEBSERVER:
  Addr: 127.0.0.2
  Port: 7402
  User: admin
  PASSWORD: secret
Transport:
  Protocol: websocket
  PROXYURL: http://127.0.0.1:3128
Proxies:
  - {Name: ssh, Type: tcp, LocalIP: 127.0.0.3, LocalPort: 22, RemotePort: 6000}
  - Name: web
    Type: http
    LocalPort: 8080
    CustomDomains:
      - relaydeck.test
)"},
    {"ini", R"(# frp's legacy format, with its own key names
[common]
user = u
server_addr = {{ .Envs.RD_SERVER }}
server_port = 7001
login_fail_exit = false
log_file = frpc-own.log
log_level = debug
admin_addr = 127.0.0.2
admin_port = 7402
admin_user = admin
admin_pwd = secret
protocol = websocket
http_proxy = http://127.0.0.1:3128

[ssh]
type = tcp
local_ip = 127.0.0.3
local_port = 22
remote_port = 6000

[web]
type = http
local_port = 8080
custom_domains = relaydeck.test
)"},
};

// Texts relaydeck does not read. frpc refuses the first ones too; the
// templates after them it renders, though relaydeck cannot follow them.
inline constexpr SettingsForm kUnreadableForms[] = {
    {"json-port-as-string", R"({"serverPort": "7001"})"},
    {"json-port-as-float", R"({"serverPort": 7001.0})"},
    {"yaml-addr-as-number", "serverAddr: 12\n"},
    {"unknown-proxy-type", "[[proxies]]\nname = \"a\"\ntype = \"ftp\"\n"},
    {"proxy-without-type", "[[proxies]]\nname = \"a\"\n"},
    {"yaml-syntax", "serverPort: [7001\n"},
    {"unterminated-template", "serverAddr = \"{{ .Envs.RD_SERVER\"\n"},
    {"template-function", "serverAddr = '{{ env \"RD_SERVER\" }}'\n"},
    {"template-conditional", "{{ if .Envs.RD_SERVER }}serverAddr = \"{{ .Envs.RD_SERVER }}\"{{ end }}\n"},
    {"template-number-range", "{{- range $_, $v := parseNumberRange \"6000-6001\" }}\n[[proxies]]\nname = \"p{{ $v }}\"\ntype = \"tcp\"\nlocalPort = {{ $v }}\n{{- end }}\n"},
};
// Counts from the front of kUnreadableForms: indexes 0 to 7, "json-port-as-string" to
// "template-function", are refused by frpc, while 8 and 9, "template-conditional" and
// "template-number-range", are rendered. A new text that frpc refuses belongs before
// "template-conditional", and this number goes up with it; one that only relaydeck can't read goes
// after, and the number stays.
inline constexpr int kFrpcRefusesUnreadable = 8;  // the first ones frpc itself refuses

}  // namespace relaydeck::testing
