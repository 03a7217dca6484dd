// Access control vocabulary: the permission list of query, user and
// database definitions, and the default authentication configuration.
#include "definitions.hpp"

namespace nv {
namespace {

constexpr Text kPermissions[] = {"create", "view"};

// The lines of the policies' dict displays.
constexpr int kPolicies = line::DEFAULT_AUTH_CFG__authentication_policies;
constexpr int kJwt = line::DEFAULT_AUTH_CFG__authentication_policies__jwt;
constexpr int kJwtGui = line::DEFAULT_AUTH_CFG__authentication_policies__jwt__gui;
constexpr int kLoginForm = line::DEFAULT_AUTH_CFG__authentication_policies__login_form;
constexpr int kLoginFormGui = line::DEFAULT_AUTH_CFG__authentication_policies__login_form__gui;
constexpr int kApikey = line::DEFAULT_AUTH_CFG__authentication_policies__apikey;
constexpr int kApikeyGui = line::DEFAULT_AUTH_CFG__authentication_policies__apikey__gui;
constexpr int kBasic = line::DEFAULT_AUTH_CFG__authentication_policies__basic;
constexpr int kCookie = line::DEFAULT_AUTH_CFG__authentication_policies__cookie;

// Each dict display names its own line while it is made, and the line of
// the display holding it again once it is done (storing it is that one's).

// {"visible": visible}, inside the policy at line back.
Ref gui(bool visible, int line, int back) noexcept {
    at_line(line);
    DictBuilder d;
    if (!d.set("visible", boolean(visible))) return {};
    at_line(back);
    return d.take();
}

// {"enabled": enabled, "priority": priority}: the two entries every policy
// starts with.
bool policy_head(DictBuilder& d, bool enabled, long priority) noexcept {
    return d.set("enabled", boolean(enabled)) && d.set("priority", integer(priority));
}

Ref jwt_policy() noexcept {
    at_line(kJwt);
    DictBuilder d;
    if (!(policy_head(d, false, 10) && d.set("gui", gui(true, kJwtGui, kJwt))
          && d.set("identity_providers", none())))
        return {};
    at_line(kPolicies);
    return d.take();
}

Ref login_form_policy() noexcept {
    at_line(kLoginForm);
    DictBuilder d;
    if (!(policy_head(d, true, 20) && d.set("gui", gui(true, kLoginFormGui, kLoginForm)))) return {};
    at_line(kPolicies);
    return d.take();
}

Ref apikey_policy() noexcept {
    at_line(kApikey);
    DictBuilder d;
    if (!(policy_head(d, true, 10) && d.set("appid_name", text("appid"))
          && d.set("apikey_name", text("apikey")) && d.set("gui", gui(false, kApikeyGui, kApikey))))
        return {};
    at_line(kPolicies);
    return d.take();
}

Ref plain_policy(bool enabled, long priority, int line) noexcept {
    at_line(line);
    DictBuilder d;
    if (!policy_head(d, enabled, priority)) return {};
    at_line(kPolicies);
    return d.take();
}

}  // namespace

// One list under three names: the names are aliases of each other.
bool define_permission_lists() noexcept {
    at_line(line::querydef_permissions);
    Ref permissions = str_list(packed<kPermissions>);
    return permissions && store("querydef_permissions", permissions)
           && store("userdef_permissions", permissions) && store("dbdef_permissions", permissions);
}

bool define_default_auth_cfg() noexcept {
    at_line(line::DEFAULT_AUTH_CFG);
    DictBuilder cfg;
    if (!cfg.ok()) return false;
    at_line(kPolicies);
    DictBuilder policies;
    if (!policies.ok()) return false;
    if (!(policies.set("jwt", jwt_policy()) && policies.set("login_form", login_form_policy())
          && policies.set("apikey", apikey_policy()) && policies.set("basic", plain_policy(false, 30, kBasic))
          && policies.set("cookie", plain_policy(true, 50, kCookie))))
        return false;
    at_line(line::DEFAULT_AUTH_CFG);
    if (!cfg.set("authentication_policies", policies.take())) return false;
    return store("DEFAULT_AUTH_CFG", cfg.take());
}

}  // namespace nv
