/*
 * Describes frpc's configuration as constant tables and declares the searches over them. A Field
 * gives a key, the kind of value it takes and, for some objects, a nested table; a proxy or
 * visitor has a base table plus a TypeKeys row for its type. Other tables map legacy INI names to
 * current paths and list keys that belong inside a proxy or visitor. The look-ups take a table as
 * a span: findField and renamed recognise a key, while namesOf and nearMiss help suggest one for a
 * misspelling. The tables have static storage, so pointers and views into them stay valid for the
 * whole run.
 */
#pragma once

// frpc 0.65's configuration keys as the explainer checks them (frp's
// pkg/config/v1), frp's conversion from the legacy INI names
// (pkg/config/legacy/conversion.go), and the look-ups over them; nothing
// outside the explainer (explain.cpp) includes this.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relaydeck::frpc::explaining {

// The kind of value a key takes. kStrings is a list of strings, as for start or customDomains;
// kList is used for proxies and visitors, whose entries have tables of their own.
enum class Want { kString, kInteger, kBool, kStrings, kObject, kList, kAny };

// An object whose inner keys are not listed leaves members empty, so an empty span means
// "unchecked" and not "no keys allowed". A nested table has to be defined above the one that
// refers to it, as kAuth is above kClient.
struct Field {
  std::string_view name;
  Want want = Want::kAny;
  std::span<const Field> members = {};  // kObject: its keys when they are checked
  bool port = false;                    // frpc refuses a value outside 0–65535
};

// The keys inside tokenSource and oidc are not listed, so a slip in one of them cannot be found
// from this table.
inline constexpr Field kAuth[] = {{"method", Want::kString}, {"additionalScopes", Want::kStrings}, {"token", Want::kString},
                                  {"tokenSource", Want::kObject}, {"oidc", Want::kObject}};
inline constexpr Field kLog[] = {{"to", Want::kString}, {"level", Want::kString}, {"maxDays", Want::kInteger},
                                 {"disablePrintColor", Want::kBool}};
// The port here and a proxy's localPort are the two fields that set the port flag; serverPort,
// remotePort and bindPort are plain integers in these tables.
inline constexpr Field kWebServer[] = {{"addr", Want::kString},      {"port", Want::kInteger, {}, true},
                                       {"user", Want::kString},      {"password", Want::kString},
                                       {"assetsDir", Want::kString}, {"pprofEnable", Want::kBool},
                                       {"tls", Want::kObject}};
// The keys of the client's own connection to the server. A proxy's transport object has different
// keys and its own table, kProxyTransport, so the two must not be swapped.
inline constexpr Field kTransport[] = {{"protocol", Want::kString},
                                       {"dialServerTimeout", Want::kInteger},
                                       {"dialServerKeepalive", Want::kInteger},
                                       {"connectServerLocalIP", Want::kString},
                                       {"proxyURL", Want::kString},
                                       {"poolCount", Want::kInteger},
                                       {"tcpMux", Want::kBool},
                                       {"tcpMuxKeepaliveInterval", Want::kInteger},
                                       {"quic", Want::kObject},
                                       {"heartbeatInterval", Want::kInteger},
                                       {"heartbeatTimeout", Want::kInteger},
                                       {"tls", Want::kObject}};
// The top level of the file and the root of the nested tables. The entries of proxies and visitors
// have no members here because their keys depend on each entry's type; they are found through
// kProxyTypes and kVisitorTypes.
inline constexpr Field kClient[] = {{"auth", Want::kObject, kAuth},
                                    {"user", Want::kString},
                                    {"serverAddr", Want::kString},
                                    {"serverPort", Want::kInteger},
                                    {"natHoleStunServer", Want::kString},
                                    {"dnsServer", Want::kString},
                                    {"loginFailExit", Want::kBool},
                                    {"start", Want::kStrings},
                                    {"log", Want::kObject, kLog},
                                    {"webServer", Want::kObject, kWebServer},
                                    {"transport", Want::kObject, kTransport},
                                    {"virtualNet", Want::kObject},
                                    {"featureGates", Want::kObject},
                                    {"udpPacketSize", Want::kInteger},
                                    {"metadatas", Want::kObject},
                                    {"includes", Want::kStrings},
                                    {"proxies", Want::kList},
                                    {"visitors", Want::kList}};

// bandwidthLimit is the one field marked kAny, so its kind of value is left open.
inline constexpr Field kProxyTransport[] = {{"useEncryption", Want::kBool},
                                            {"useCompression", Want::kBool},
                                            {"bandwidthLimit", Want::kAny},
                                            {"bandwidthLimitMode", Want::kString},
                                            {"proxyProtocolVersion", Want::kString}};
// Keys shared by the proxy types. A key that only some types take, such as remotePort or
// customDomains, belongs in those types' own tables; adding it here would make it known for all of
// them.
inline constexpr Field kProxyBase[] = {{"name", Want::kString},      {"type", Want::kString},
                                       {"annotations", Want::kObject}, {"transport", Want::kObject, kProxyTransport},
                                       {"metadatas", Want::kObject},  {"loadBalancer", Want::kObject},
                                       {"healthCheck", Want::kObject}, {"localIP", Want::kString},
                                       {"localPort", Want::kInteger, {}, true}, {"plugin", Want::kObject}};
// Shared by tcp and udp, so a key added here becomes known for both.
inline constexpr Field kRemotePort[] = {{"remotePort", Want::kInteger}};
inline constexpr Field kHttp[] = {{"customDomains", Want::kStrings}, {"subdomain", Want::kString},
                                  {"locations", Want::kStrings},     {"httpUser", Want::kString},
                                  {"httpPassword", Want::kString},   {"hostHeaderRewrite", Want::kString},
                                  {"requestHeaders", Want::kObject}, {"responseHeaders", Want::kObject},
                                  {"routeByHTTPUser", Want::kString}};
inline constexpr Field kHttps[] = {{"customDomains", Want::kStrings}, {"subdomain", Want::kString}};
// Repeats the keys of kHttps and adds four more. A span covers one array, so a table cannot extend
// another and a shared key has to be changed in each.
inline constexpr Field kTcpMux[] = {{"customDomains", Want::kStrings}, {"subdomain", Want::kString}, {"httpUser", Want::kString},
                                    {"httpPassword", Want::kString},   {"routeByHTTPUser", Want::kString},
                                    {"multiplexer", Want::kString}};
// Shared by stcp and sudp; kXtcp repeats both keys and adds natTraversal.
inline constexpr Field kSecret[] = {{"secretKey", Want::kString}, {"allowUsers", Want::kStrings}};
inline constexpr Field kXtcp[] = {{"secretKey", Want::kString}, {"allowUsers", Want::kStrings}, {"natTraversal", Want::kObject}};

// The own keys are only those beyond the base table. The full set for a tcp proxy is kProxyBase
// plus kRemotePort, so looking up localPort in own alone finds nothing.
struct TypeKeys {
  std::string_view type;
  std::span<const Field> own;
};
// Type names are compared exactly, unlike keys: "tcp" finds its row, "TCP" does not.
inline constexpr TypeKeys kProxyTypes[] = {{"tcp", kRemotePort}, {"udp", kRemotePort}, {"http", kHttp},   {"https", kHttps},
                                           {"tcpmux", kTcpMux},  {"stcp", kSecret},    {"sudp", kSecret}, {"xtcp", kXtcp}};

// Only two of the five keys in kProxyTransport; bandwidth limits and the proxy protocol version
// are not visitor keys.
inline constexpr Field kVisitorTransport[] = {{"useEncryption", Want::kBool}, {"useCompression", Want::kBool}};
// Keys shared by the visitor types. secretKey is here because it serves all three, whereas among
// proxies it belongs to stcp, sudp and xtcp only.
inline constexpr Field kVisitorBase[] = {{"name", Want::kString},      {"type", Want::kString},
                                         {"transport", Want::kObject, kVisitorTransport},
                                         {"secretKey", Want::kString}, {"serverUser", Want::kString},
                                         {"serverName", Want::kString}, {"bindAddr", Want::kString},
                                         {"bindPort", Want::kInteger},  {"plugin", Want::kObject}};
inline constexpr Field kXtcpVisitor[] = {{"protocol", Want::kString},         {"keepTunnelOpen", Want::kBool},
                                         {"maxRetriesAnHour", Want::kInteger}, {"minRetryInterval", Want::kInteger},
                                         {"fallbackTo", Want::kString},        {"fallbackTimeoutMs", Want::kInteger},
                                         {"natTraversal", Want::kObject}};
// stcp and sudp have empty own spans: they are known types that add nothing to the base. That
// differs from a type with no row, for which findType returns null.
inline constexpr TypeKeys kVisitorTypes[] = {{"stcp", {}}, {"sudp", {}}, {"xtcp", kXtcpVisitor}};

// frp's conversion from the legacy INI names (pkg/config/legacy/conversion.go).
struct Rename {
  // The legacy name must be written in lower case for renamed to match it. The current name may be
  // a dotted path and not a single key: "tls_enable" gives "transport.tls.enable", the key enable
  // in the object tls inside transport.
  std::string_view legacy, current;
};
// Names from the whole client's settings, with paths that start at the top of the file. Two rows
// lead to auth.additionalScopes, so the mapping cannot be reversed, and since that key is a list
// of strings, changing the name alone does not carry an old value over.
inline constexpr Rename kCommonRenames[] = {
    {"server_addr", "serverAddr"},
    {"server_port", "serverPort"},
    {"token", "auth.token"},
    {"authentication_method", "auth.method"},
    {"authenticate_heartbeats", "auth.additionalScopes"},
    {"authenticate_new_work_conns", "auth.additionalScopes"},
    {"oidc_client_id", "auth.oidc.clientID"},
    {"oidc_client_secret", "auth.oidc.clientSecret"},
    {"oidc_audience", "auth.oidc.audience"},
    {"oidc_scope", "auth.oidc.scope"},
    {"oidc_token_endpoint_url", "auth.oidc.tokenEndpointURL"},
    {"nat_hole_stun_server", "natHoleStunServer"},
    {"dial_server_timeout", "transport.dialServerTimeout"},
    {"dial_server_keepalive", "transport.dialServerKeepalive"},
    {"connect_server_local_ip", "transport.connectServerLocalIP"},
    {"http_proxy", "transport.proxyURL"},
    {"pool_count", "transport.poolCount"},
    {"tcp_mux", "transport.tcpMux"},
    {"tcp_mux_keepalive_interval", "transport.tcpMuxKeepaliveInterval"},
    {"protocol", "transport.protocol"},
    {"heartbeat_interval", "transport.heartbeatInterval"},
    {"heartbeat_timeout", "transport.heartbeatTimeout"},
    {"quic_keepalive_period", "transport.quic.keepalivePeriod"},
    {"quic_max_idle_timeout", "transport.quic.maxIdleTimeout"},
    {"quic_max_incoming_streams", "transport.quic.maxIncomingStreams"},
    {"tls_enable", "transport.tls.enable"},
    {"disable_custom_tls_first_byte", "transport.tls.disableCustomTLSFirstByte"},
    {"tls_cert_file", "transport.tls.certFile"},
    {"tls_key_file", "transport.tls.keyFile"},
    {"tls_trusted_ca_file", "transport.tls.trustedCaFile"},
    {"tls_server_name", "transport.tls.serverName"},
    {"log_file", "log.to"},
    {"log_level", "log.level"},
    {"log_max_days", "log.maxDays"},
    {"disable_log_color", "log.disablePrintColor"},
    {"admin_addr", "webServer.addr"},
    {"admin_port", "webServer.port"},
    {"admin_user", "webServer.user"},
    {"admin_pwd", "webServer.password"},
    {"assets_dir", "webServer.assetsDir"},
    {"pprof_enable", "webServer.pprofEnable"},
    {"dns_server", "dnsServer"},
    {"login_fail_exit", "loginFailExit"},
    {"udp_packet_size", "udpPacketSize"},
};
// Paths here start at the proxy or visitor, not at the top of the file. One table serves both
// kinds: sk applies to either, while server_name or bind_port exists only for visitors. The table
// is kept apart from kCommonRenames because "protocol" is legacy at the top yet a current key of
// an xtcp visitor.
inline constexpr Rename kProxyRenames[] = {
    {"local_ip", "localIP"},
    {"local_port", "localPort"},
    {"remote_port", "remotePort"},
    {"custom_domains", "customDomains"},
    {"use_encryption", "transport.useEncryption"},
    {"use_compression", "transport.useCompression"},
    {"bandwidth_limit", "transport.bandwidthLimit"},
    {"bandwidth_limit_mode", "transport.bandwidthLimitMode"},
    {"proxy_protocol_version", "transport.proxyProtocolVersion"},
    {"group", "loadBalancer.group"},
    {"group_key", "loadBalancer.groupKey"},
    {"health_check_type", "healthCheck.type"},
    {"health_check_timeout_s", "healthCheck.timeoutSeconds"},
    {"health_check_max_failed", "healthCheck.maxFailed"},
    {"health_check_interval_s", "healthCheck.intervalSeconds"},
    {"health_check_url", "healthCheck.path"},
    {"sk", "secretKey"},
    {"allow_users", "allowUsers"},
    {"http_user", "httpUser"},
    {"http_pwd", "httpPassword"},
    {"host_header_rewrite", "hostHeaderRewrite"},
    {"route_by_http_user", "routeByHTTPUser"},
    {"server_user", "serverUser"},
    {"server_name", "serverName"},
    {"bind_addr", "bindAddr"},
    {"bind_port", "bindPort"},
    {"keep_tunnel_open", "keepTunnelOpen"},
    {"max_retries_an_hour", "maxRetriesAnHour"},
    {"min_retry_interval", "minRetryInterval"},
    {"fallback_to", "fallbackTo"},
    {"fallback_timeout_ms", "fallbackTimeoutMs"},
};

// Keys that belong to a proxy or a visitor, written at the top.
inline constexpr std::string_view kProxyOnly[] = {"name",      "type",          "localIP",   "localPort",
                                                  "remotePort", "customDomains", "subdomain", "secretKey"};
// Keys that no proxy table has. Those a visitor shares with proxies, such as name, type and
// secretKey, stand in kProxyOnly instead, so the two lists do not overlap.
inline constexpr std::string_view kVisitorOnly[] = {"serverName", "serverUser", "bindAddr", "bindPort"};

// The field of fields that key names, in any letter case as encoding/json matches.
const Field* findField(std::span<const Field> fields, std::string_view key);
// The current name of a legacy INI name, in any letter case.
std::optional<std::string_view> renamed(std::span<const Rename> renames, std::string_view key);
// The row for a type spelled exactly so, or null when there is none.
const TypeKeys* findType(std::span<const TypeKeys> types, std::string_view type);
// Optimal string alignment distance over ASCII letters in either case.
std::size_t distance(std::string_view a, std::string_view b);
// The known name a key is a slip of: within one edit of a short name, two of a longer one.
std::optional<std::string_view> nearMiss(std::string_view key, std::span<const std::string_view> names);
// The names in table order, ready for nearMiss or joined. They are views of the table's strings,
// so only the vector is new.
std::vector<std::string_view> namesOf(std::span<const Field> fields);
// Words joined with the Chinese enumeration comma.
std::string joined(const std::vector<std::string_view>& words);

}  // namespace relaydeck::frpc::explaining
