// Access control vocabulary: the permission list of query, user and
// database definitions, and the default authentication configuration.
#include "definitions.hpp"

namespace nv {
namespace {

constexpr Text kPermissions[] = {"create", "view"};

// {"visible": visible}
Ref gui(bool visible) noexcept {
    DictBuilder d;
    if (!d.set("visible", boolean(visible))) return {};
    return d.take();
}

// {"enabled": enabled, "priority": priority}: the two entries every policy
// starts with.
bool policy_head(DictBuilder& d, bool enabled, long priority) noexcept {
    return d.set("enabled", boolean(enabled)) && d.set("priority", integer(priority));
}

Ref jwt_policy() noexcept {
    DictBuilder d;
    if (!(policy_head(d, false, 10) && d.set("gui", gui(true)) && d.set("identity_providers", none())))
        return {};
    return d.take();
}

Ref login_form_policy() noexcept {
    DictBuilder d;
    if (!(policy_head(d, true, 20) && d.set("gui", gui(true)))) return {};
    return d.take();
}

Ref apikey_policy() noexcept {
    DictBuilder d;
    if (!(policy_head(d, true, 10) && d.set("appid_name", text("appid"))
          && d.set("apikey_name", text("apikey")) && d.set("gui", gui(false))))
        return {};
    return d.take();
}

Ref plain_policy(bool enabled, long priority) noexcept {
    DictBuilder d;
    if (!policy_head(d, enabled, priority)) return {};
    return d.take();
}

}  // namespace

// One list under three names: the names are aliases of each other.
bool define_permission_lists() noexcept {
    at();
    Ref permissions = str_list(packed<kPermissions>);
    return permissions && store("querydef_permissions", permissions)
           && store("userdef_permissions", permissions) && store("dbdef_permissions", permissions);
}

bool define_default_auth_cfg() noexcept {
    at();
    DictBuilder cfg;
    DictBuilder policies;
    if (!cfg.ok() || !policies.ok()) return false;
    if (!(policies.set("jwt", jwt_policy()) && policies.set("login_form", login_form_policy())
          && policies.set("apikey", apikey_policy()) && policies.set("basic", plain_policy(false, 30))
          && policies.set("cookie", plain_policy(true, 50))
          && cfg.set("authentication_policies", policies.take())))
        return false;
    return store("DEFAULT_AUTH_CFG", cfg.take());
}

}  // namespace nv
