/*
 * Turns the JSON configuration text into typed records and turns clusters and single HSMs back
 * into JSON. Reading parses the text into a node tree, then descends through one reader function
 * per record, each of which binds field names to handlers that fill a local record; the first
 * failure travels up unchanged and becomes a Read error at the top. Writing builds
 * insertion-ordered JSON values, so keys appear in the order of the code, and a failure becomes a
 * Write error. Field names and mode texts occur on both sides and must be kept in step.
 */
#include "config/config_model.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "config/json_document.hpp"
#include "utils/format.hpp"

namespace velmora::config {

namespace {

using json::Node;
using json::RecordReader;
using json::Result;
using Ordered = nlohmann::ordered_json;

// Handlers that store one read value into a field.
template <class T, class Read>
RecordReader::Handler into(T& target, Read read) {
    // The handler keeps a reference to the field, so it must run while the record is alive; the
    // readers below build and run theirs within one function. A failed read leaves the field
    // untouched. When the field is optional, assigning the plain value also marks it present.
    return [&target, read](const Node& v) -> Result<void> {
        auto r = read(v);
        if (!r) return std::unexpected(r.error());
        target = std::move(*r);
        return {};
    };
}

Result<std::string> str(const Node& v) { return json::read_string(v); }
Result<bool> boolean(const Node& v) { return json::read_bool(v); }
// The last argument names the expected type for the reader; the limit is the full range of the
// type, so no narrowing is needed here.
Result<std::uint64_t> u64(const Node& v) { return json::read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64"); }
Result<std::uint32_t> u32(const Node& v) {
    // The limit is passed to the read, which leaves the cast below nothing to cut off.
    auto r = json::read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!r) return std::unexpected(r.error());
    return static_cast<std::uint32_t>(*r);
}
Result<std::uint16_t> u16(const Node& v) {
    // Ports come through here: 65535 is the largest accepted, and 65536 has to fail in the read,
    // since the cast alone would turn it into 0.
    auto r = json::read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
    if (!r) return std::unexpected(r.error());
    return static_cast<std::uint16_t>(*r);
}

template <class T, class ReadItem>
Result<std::vector<T>> sequence(const Node& v, ReadItem read_item) {
    // A single object is not taken as a list of one; the node must be an array. An empty array
    // gives an empty vector.
    if (v.kind != Node::Kind::Array) return std::unexpected(json::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const Node& item : v.items) {
        auto r = read_item(item);
        // One bad item fails the whole sequence, and the items read before it are dropped.
        // Otherwise the order of the document is kept.
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

// Handlers write straight into d while the record is read. On failure the partly filled d is
// discarded, so a caller never receives half a record. The other record readers follow the same
// pattern.
Result<HsmDetails> read_hsm(const Node& v) {
    HsmDetails d;
    auto r = RecordReader("HsmDetails")
                 .required("hostname", into(d.hostname, str))
                 .required("port", into(d.port, u16))
                 .required("enable", into(d.enable, boolean))
                 .read(v);
    if (!r) return std::unexpected(r.error());
    return d;
}

Result<RetryDetails> read_retry_details(const Node& v) {
    RetryDetails d;
    auto r = RecordReader("RetryDetails")
                 .required("mode",
                           [&](const Node& n) -> Result<void> {
                               auto i = json::read_variant(n, {"off", "standard"});
                               if (!i) return std::unexpected(i.error());
                               // The variant arrives as its position in the list above: 0 is "off"
                               // and 1 is "standard". Reordering the list would swap the two modes
                               // without a compile error.
                               d.mode = *i == 0 ? RetryMode::Off : RetryMode::Standard;
                               return {};
                           })
                 .read(v);
    if (!r) return std::unexpected(r.error());
    return d;
}

Result<Retries> read_retries(const Node& v) {
    Retries d;
    // An absent default is accepted here; retry_policy later treats it like the standard mode.
    auto r = RecordReader("Retries").optional("default", into(d.default_policy, read_retry_details)).read(v);
    if (!r) return std::unexpected(r.error());
    return d;
}

// The translation type is kept as plain text and is not compared with the proxy modes at this
// point, unlike proxy_type in read_proxy_hostnames.
Result<OldNetworkData> read_network_data(const Node& v) {
    OldNetworkData d;
    auto r = RecordReader("OldNetworkData")
                 .required("translation_type", into(d.translation_type, str))
                 .required("address_map", into(d.address_map, json::read_string_map))
                 .read(v);
    if (!r) return std::unexpected(r.error());
    return d;
}

// Both names are stored as read; neither is checked as a host name here.
Result<ProxyEntry> read_proxy_entry(const Node& v) {
    ProxyEntry d;
    auto r = RecordReader("ProxyEntry")
                 .required("hsm_hostname", into(d.hsm_hostname, str))
                 .required("proxy_hostname", into(d.proxy_hostname, str))
                 .read(v);
    if (!r) return std::unexpected(r.error());
    return d;
}

Result<ProxyHostnames> read_proxy_hostnames(const Node& v) {
    ProxyHostnames d;
    auto r = RecordReader("ProxyHostnames")
                 .required("proxy_type",
                           [&](const Node& n) -> Result<void> {
                               auto i = json::read_variant(n, {"passthrough", "strict", "loose"});
                               if (!i) return std::unexpected(i.error());
                               // The position is cast directly, so the list above must follow the
                               // numeric order of the ProxyType enumerators. "strict" sits at
                               // position 1 and becomes the enumerator with value 1; inserting a
                               // mode in only one of the two places would shift the meaning of the
                               // others.
                               d.proxy_type = static_cast<ProxyType>(*i);
                               return {};
                           })
                 .required("proxy_map", into(d.proxy_map, [](const Node& n) { return sequence<ProxyEntry>(n, read_proxy_entry); }))
                 .read(v);
    if (!r) return std::unexpected(r.error());
    return d;
}

// Every field is optional, so an empty object is a valid set of options and a missing field keeps
// whatever Options starts with. A new option needs a line here and one in options_json, under the
// same key, or it will be lost when a cluster is written.
Result<Options> read_options(const Node& v) {
    Options o;
    auto r = RecordReader("Options")
                 .optional("cluster_info_file", into(o.cluster_info_file, str))
                 .optional("disable_key_availability_check", into(o.disable_key_availability_check, boolean))
                 .optional("validate_key_at_init", into(o.validate_key_at_init, boolean))
                 .optional("use_static_object_handle", into(o.use_static_object_handle, boolean))
                 .optional("client_execution_timeout_in_seconds", into(o.client_execution_timeout_in_seconds, u64))
                 .optional("check_key_availability_at_creation", into(o.check_key_availability_at_creation, boolean))
                 .optional("triple_des_key_reuse", into(o.triple_des_key_reuse, boolean))
                 .optional("ecdh_without_kdf", into(o.ecdh_without_kdf, boolean))
                 .optional("clear_key_extraction", into(o.clear_key_extraction, boolean))
                 .optional("certificate_storage", into(o.certificate_storage, boolean))
                 .optional("legacy_compatibility_mode", into(o.legacy_compatibility_mode, boolean))
                 .optional("disable_basic_constraints_validation", into(o.disable_basic_constraints_validation, boolean))
                 .optional("disable_ca_key_size_validation", into(o.disable_ca_key_size_validation, boolean))
                 .optional("enable_ecdsa_with_weak_hash", into(o.enable_ecdsa_with_weak_hash, boolean))
                 .optional("ecdh_digest_kdf", into(o.ecdh_digest_kdf, boolean))
                 .optional("pkcs_aes_key_wrap_mapping", into(o.pkcs_aes_key_wrap_mapping, json::read_string_map))
                 .optional("ephemeral_software_keys_for_tls", into(o.ephemeral_software_keys_for_tls, boolean))
                 .optional("standalone_mode_for_tls", into(o.standalone_mode_for_tls, boolean))
                 .optional("initial_connection_max_retries", into(o.initial_connection_max_retries, u32))
                 .read(v);
    if (!r) return std::unexpected(r.error());
    return o;
}

// Only hsm_ca_file and servers must be present. An empty servers array passes, because sequence
// sets no minimum, so callers cannot count on a first server.
Result<ClusterDetails> read_cluster_details(const Node& v) {
    ClusterDetails d;
    auto r = RecordReader("ClusterDetails")
                 .optional("client_cert_path", into(d.client_cert_path, str))
                 .optional("ca_cert_path", into(d.ca_cert_path, str))
                 .optional("client_key_path", into(d.client_key_path, str))
                 .optional("client_cert_hsm_tls_path", into(d.client_cert_hsm_tls_path, str))
                 .optional("client_key_hsm_tls_path", into(d.client_key_hsm_tls_path, str))
                 .required("hsm_ca_file", into(d.hsm_ca_file, str))
                 .optional("cluster_id", into(d.cluster_id, str))
                 .required("servers", into(d.servers, [](const Node& n) { return sequence<HsmDetails>(n, read_hsm); }))
                 .optional("options", into(d.options, read_options))
                 .optional("retries", into(d.retries, read_retries))
                 .optional("network_data", into(d.network_data, read_network_data))
                 .optional("proxy_hostnames", into(d.proxy_hostnames, read_proxy_hostnames))
                 .read(v);
    if (!r) return std::unexpected(r.error());
    return d;
}

// The type is taken as free text; no set of permitted values is enforced here.
Result<VelmoraCluster> read_cluster(const Node& v) {
    VelmoraCluster c;
    auto r = RecordReader("VelmoraCluster")
                 .required("type", into(c.type, str))
                 .required("cluster", into(c.cluster, read_cluster_details))
                 .read(v);
    if (!r) return std::unexpected(r.error());
    return c;
}

// Holds the options that apply to the whole document, as opposed to those read by read_options for
// one cluster.
Result<GlobalOptions> read_global_options(const Node& v) {
    GlobalOptions g;
    auto r = RecordReader("GlobalOptions")
                 .optional("validate_cluster_connection_at_init", into(g.validate_cluster_connection_at_init, boolean))
                 .read(v);
    if (!r) return std::unexpected(r.error());
    return g;
}

// ---- writing --------------------------------------------------------------------

Ordered map_json(const StringMap& map) {
    // Starting from an explicit object makes an empty map print as {}; a default-constructed JSON
    // value would print as null.
    Ordered o = Ordered::object();
    for (const auto& [k, v] : map) o[k] = v;
    return o;
}

template <class T>
void put(Ordered& o, const char* key, const std::optional<T>& value) {
    // Tests presence, not truth: an option set to false is written as false, while an absent one
    // leaves out its key altogether instead of writing null.
    if (value) o[key] = *value;
}

// Writes the same three keys that read_hsm requires, all unconditionally, so the result has each
// field the reader asks for.
Ordered hsm_json(const HsmDetails& h) {
    Ordered o = Ordered::object();
    o["hostname"] = h.hostname;
    o["port"] = h.port;
    o["enable"] = h.enable;
    return o;
}

Ordered options_json(const Options& x) {
    Ordered o = Ordered::object();
    put(o, "cluster_info_file", x.cluster_info_file);
    put(o, "disable_key_availability_check", x.disable_key_availability_check);
    put(o, "validate_key_at_init", x.validate_key_at_init);
    put(o, "use_static_object_handle", x.use_static_object_handle);
    put(o, "client_execution_timeout_in_seconds", x.client_execution_timeout_in_seconds);
    put(o, "check_key_availability_at_creation", x.check_key_availability_at_creation);
    put(o, "triple_des_key_reuse", x.triple_des_key_reuse);
    put(o, "ecdh_without_kdf", x.ecdh_without_kdf);
    put(o, "clear_key_extraction", x.clear_key_extraction);
    put(o, "certificate_storage", x.certificate_storage);
    put(o, "legacy_compatibility_mode", x.legacy_compatibility_mode);
    put(o, "disable_basic_constraints_validation", x.disable_basic_constraints_validation);
    put(o, "disable_ca_key_size_validation", x.disable_ca_key_size_validation);
    put(o, "enable_ecdsa_with_weak_hash", x.enable_ecdsa_with_weak_hash);
    put(o, "ecdh_digest_kdf", x.ecdh_digest_kdf);
    // A mapping that is present but empty is still written, as {}, which keeps it distinct from an
    // absent one.
    if (x.pkcs_aes_key_wrap_mapping) o["pkcs_aes_key_wrap_mapping"] = map_json(*x.pkcs_aes_key_wrap_mapping);
    put(o, "ephemeral_software_keys_for_tls", x.ephemeral_software_keys_for_tls);
    put(o, "standalone_mode_for_tls", x.standalone_mode_for_tls);
    put(o, "initial_connection_max_retries", x.initial_connection_max_retries);
    return o;
}

Ordered cluster_details_json(const ClusterDetails& d) {
    Ordered o = Ordered::object();
    put(o, "client_cert_path", d.client_cert_path);
    put(o, "ca_cert_path", d.ca_cert_path);
    put(o, "client_key_path", d.client_key_path);
    put(o, "client_cert_hsm_tls_path", d.client_cert_hsm_tls_path);
    put(o, "client_key_hsm_tls_path", d.client_key_hsm_tls_path);
    // Required by the reader, so it is written even when the text is empty.
    o["hsm_ca_file"] = d.hsm_ca_file;
    put(o, "cluster_id", d.cluster_id);
    // As with objects, the explicit array makes a cluster without servers print [] and not null,
    // which sequence would refuse as the wrong kind.
    Ordered servers = Ordered::array();
    for (const HsmDetails& h : d.servers) servers.push_back(hsm_json(h));
    o["servers"] = std::move(servers);
    if (d.options) o["options"] = options_json(*d.options);
    if (d.retries) {
        Ordered retries = Ordered::object();
        if (d.retries->default_policy) {
            Ordered policy = Ordered::object();
            policy["mode"] = std::string(retry_mode_name(d.retries->default_policy->mode));
            retries["default"] = std::move(policy);
        } else {
            // The one absent value written as null instead of being left out: retries present
            // without a policy print as {"default":null}.
            retries["default"] = nullptr;
        }
        o["retries"] = std::move(retries);
    }
    // Both members are required once the block exists, so they are written without a presence test
    // and only the block itself is conditional.
    if (d.network_data) {
        Ordered n = Ordered::object();
        n["translation_type"] = d.network_data->translation_type;
        n["address_map"] = map_json(d.network_data->address_map);
        o["network_data"] = std::move(n);
    }
    if (d.proxy_hostnames) {
        Ordered p = Ordered::object();
        // The name must be one of the texts accepted by read_proxy_hostnames.
        p["proxy_type"] = std::string(proxy_type_name(d.proxy_hostnames->proxy_type));
        Ordered entries = Ordered::array();
        // Entries stay a list of pairs, not an object keyed by HSM name, so their order and any
        // repeated names survive.
        for (const ProxyEntry& e : d.proxy_hostnames->proxy_map) {
            Ordered entry = Ordered::object();
            entry["hsm_hostname"] = e.hsm_hostname;
            entry["proxy_hostname"] = e.proxy_hostname;
            entries.push_back(std::move(entry));
        }
        p["proxy_map"] = std::move(entries);
        o["proxy_hostnames"] = std::move(p);
    }
    return o;
}

// The writer refuses text that is not UTF-8; that is its only failure.
std::expected<std::string, ConfigError> dump(const Ordered& value) {
    try {
        // Called without arguments, dump gives compact text on one line and throws on invalid
        // UTF-8 instead of replacing the bytes.
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        // The exception stops here, so callers of to_json see this failure as a returned error.
        return std::unexpected(ConfigError(ConfigError::Kind::Write, e.what()));
    }
}

}  // namespace

// The member of ConfigError defined in this source; the message is formatted together with the
// name of its kind.
std::string ConfigError::debug() const {
    return utils::debug_variant(kind_ == Kind::Read ? "Read" : "Write", message_);
}

// Whatever is not Off is named "standard", so a third mode would be written under that name until
// this line is extended.
std::string_view retry_mode_name(RetryMode mode) noexcept { return mode == RetryMode::Off ? "off" : "standard"; }

// These texts are what the reader of proxy_hostnames and parse_proxy_type accept; changing one
// here alone would produce output that no longer reads back.
std::string_view proxy_type_name(ProxyType type) noexcept {
    switch (type) {
        case ProxyType::Passthrough: return "passthrough";
        case ProxyType::Strict: return "strict";
        case ProxyType::Loose: return "loose";
    }
    // Covers a value outside the enumerators, for which the switch has no case.
    return "passthrough";
}

std::optional<StandardRetrySettings> retry_policy(const std::optional<Retries>& retries) {
    // Only an explicit "off" disables retries. Missing retries, or retries without a default, fall
    // through to the standard settings. The order of the tests matters, since each optional is
    // checked before it is dereferenced.
    if (retries && retries->default_policy && retries->default_policy->mode == RetryMode::Off) return std::nullopt;
    return StandardRetrySettings{};
}

// Gives one server object on its own, in the same shape as an element of the servers array.
std::expected<std::string, ConfigError> HsmDetails::to_json() const { return dump(hsm_json(*this)); }

// Mirrors read_cluster: the type and the nested cluster object, with the nested part built first
// and the text produced once for the whole tree.
std::expected<std::string, ConfigError> VelmoraCluster::to_json() const {
    Ordered o = Ordered::object();
    o["type"] = type;
    o["cluster"] = cluster_details_json(cluster);
    return dump(o);
}

std::expected<VelmoraConfig, ConfigError> VelmoraConfig::from_json(std::string_view text) {
    // Both failure sources, malformed JSON and a document of the wrong shape, are wrapped as Read
    // errors with their message kept as it is.
    auto fail = [](std::string message) { return std::unexpected(ConfigError(ConfigError::Kind::Read, std::move(message))); };
    auto root = json::parse(text);
    // The tree must exist before any record is read, so a syntax error is reported ahead of any
    // missing or mistyped field.
    if (!root) return fail(std::move(root.error()));

    VelmoraConfig config;
    // Only clusters is required, and its array may be empty. Nested readers run from within this
    // one call, so an error deep in one server aborts the whole document and no partial
    // configuration is returned.
    auto r = RecordReader("VelmoraConfig")
                 .required("clusters", into(config.clusters, [](const Node& n) { return sequence<VelmoraCluster>(n, read_cluster); }))
                 .optional("options", into(config.options, read_global_options))
                 .optional("logging", into(config.logging, read_log_details))
                 .read(*root);
    if (!r) return fail(std::move(r.error()));
    return config;
}

}  // namespace velmora::config
