// Access control vocabulary: the permission list of query, user and
// database definitions, and the default authentication configuration.
#include "definition_values.hpp"
#include "definitions.hpp"

namespace nv {
namespace {

// The lines of the policies' dict displays, and their values.
constexpr int kPolicies = line::DEFAULT_AUTH_CFG__authentication_policies;
// Besides giving a policy its own line, each policy constant also serves as the line its nested
// gui display returns to. basic and cookie hold no nested display, so they have no gui constant.
constexpr int kJwt = line::DEFAULT_AUTH_CFG__authentication_policies__jwt;
constexpr int kJwtGui = line::DEFAULT_AUTH_CFG__authentication_policies__jwt__gui;
constexpr int kLoginForm = line::DEFAULT_AUTH_CFG__authentication_policies__login_form;
constexpr int kLoginFormGui = line::DEFAULT_AUTH_CFG__authentication_policies__login_form__gui;
constexpr int kApikey = line::DEFAULT_AUTH_CFG__authentication_policies__apikey;
constexpr int kApikeyGui = line::DEFAULT_AUTH_CFG__authentication_policies__apikey__gui;
constexpr int kBasic = line::DEFAULT_AUTH_CFG__authentication_policies__basic;
constexpr int kCookie = line::DEFAULT_AUTH_CFG__authentication_policies__cookie;
namespace v {
using namespace value;
constexpr bool kJwtEnabled = DEFAULT_AUTH_CFG__authentication_policies__jwt__enabled;
constexpr long kJwtPriority = DEFAULT_AUTH_CFG__authentication_policies__jwt__priority;
constexpr bool kJwtVisible = DEFAULT_AUTH_CFG__authentication_policies__jwt__gui__visible;
constexpr bool kLoginFormEnabled = DEFAULT_AUTH_CFG__authentication_policies__login_form__enabled;
constexpr long kLoginFormPriority = DEFAULT_AUTH_CFG__authentication_policies__login_form__priority;
constexpr bool kLoginFormVisible = DEFAULT_AUTH_CFG__authentication_policies__login_form__gui__visible;
constexpr bool kApikeyEnabled = DEFAULT_AUTH_CFG__authentication_policies__apikey__enabled;
constexpr long kApikeyPriority = DEFAULT_AUTH_CFG__authentication_policies__apikey__priority;
// Bound by reference, so the alias names the table's own object instead of a copy of it.
constexpr const auto& kAppidName = DEFAULT_AUTH_CFG__authentication_policies__apikey__appid_name;
constexpr const auto& kApikeyName = DEFAULT_AUTH_CFG__authentication_policies__apikey__apikey_name;
constexpr bool kApikeyVisible = DEFAULT_AUTH_CFG__authentication_policies__apikey__gui__visible;
constexpr bool kBasicEnabled = DEFAULT_AUTH_CFG__authentication_policies__basic__enabled;
constexpr long kBasicPriority = DEFAULT_AUTH_CFG__authentication_policies__basic__priority;
constexpr bool kCookieEnabled = DEFAULT_AUTH_CFG__authentication_policies__cookie__enabled;
constexpr long kCookiePriority = DEFAULT_AUTH_CFG__authentication_policies__cookie__priority;
}  // namespace v

// Each dict display names its own line while it is made, and the line of
// the display holding it again once it is done (storing it is that one's).

// {"visible": visible}, inside the policy at line back.
Ref gui(bool visible, int line, int back) noexcept {
    // at_line only records a number. add_traceback reads it if the step fails, so it has to be
    // current before anything that can fail.
    at_line(line);
    DictBuilder d;
    // Returning before the second at_line keeps the gui display's own line for the traceback
    // entry.
    if (!d.set("visible", boolean(visible))) return {};
    at_line(back);
    return d.take();
}

// {"enabled": enabled, "priority": priority}: the two entries every policy
// starts with.
bool policy_head(DictBuilder& d, bool enabled, long priority) noexcept {
    // && runs left to right, so "enabled" is inserted first, and a failure there means the
    // priority object is never made.
    return d.set("enabled", boolean(enabled)) && d.set("priority", integer(priority));
}

Ref jwt_policy() noexcept {
    at_line(kJwt);
    DictBuilder d;
    // The recorded line goes kJwt, kJwtGui, kJwt: gui() runs as an argument, before the set that
    // stores its result. Without its return to kJwt, storing "gui" and then "identity_providers"
    // would be reported at the inner display's line.
    if (!(policy_head(d, v::kJwtEnabled, v::kJwtPriority) && d.set("gui", gui(v::kJwtVisible, kJwtGui, kJwt))
          && d.set("identity_providers", none())))
        return {};
    // Reached only once every entry is in, so a failed entry keeps this policy's line, while the
    // caller's insertion is reported at the policies display.
    at_line(kPolicies);
    return d.take();
}

Ref login_form_policy() noexcept {
    at_line(kLoginForm);
    DictBuilder d;
    if (!(policy_head(d, v::kLoginFormEnabled, v::kLoginFormPriority)
          && d.set("gui", gui(v::kLoginFormVisible, kLoginFormGui, kLoginForm))))
        return {};
    at_line(kPolicies);
    return d.take();
}

Ref apikey_policy() noexcept {
    at_line(kApikey);
    DictBuilder d;
    // The chain's order is the dict's key order: enabled, priority, appid_name, apikey_name, gui.
    if (!(policy_head(d, v::kApikeyEnabled, v::kApikeyPriority) && d.set("appid_name", text(v::kAppidName))
          && d.set("apikey_name", text(v::kApikeyName))
          && d.set("gui", gui(v::kApikeyVisible, kApikeyGui, kApikey))))
        return {};
    at_line(kPolicies);
    return d.take();
}

// Serves both basic and cookie, hence the line as a parameter. For basic the recorded line goes
// from kBasic to kPolicies.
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
    Ref permissions = str_list(packed<value::querydef_permissions>);
    // All three names hold the same list object, so a change made through one shows through the
    // others. A null list stops the chain before anything is bound, and a failed store leaves the
    // later names unbound.
    return permissions && store("querydef_permissions", permissions)
           && store("userdef_permissions", permissions) && store("dbdef_permissions", permissions);
}

// The name is bound last, so a failure anywhere before leaves no partial DEFAULT_AUTH_CFG in the
// namespace.
bool define_default_auth_cfg() noexcept {
    at_line(line::DEFAULT_AUTH_CFG);
    DictBuilder cfg;
    // Checked before the line moves on, otherwise a failure to make the outer dict would be
    // reported at the inner display.
    if (!cfg.ok()) return false;
    at_line(kPolicies);
    DictBuilder policies;
    if (!policies.ok()) return false;
    // Each policy is built just before its own insertion, and the first failure skips the rest.
    // Every builder that succeeds has set the line back to kPolicies, so no at_line is needed
    // between them.
    if (!(policies.set("jwt", jwt_policy()) && policies.set("login_form", login_form_policy())
          && policies.set("apikey", apikey_policy())
          && policies.set("basic", plain_policy(v::kBasicEnabled, v::kBasicPriority, kBasic))
          && policies.set("cookie", plain_policy(v::kCookieEnabled, v::kCookiePriority, kCookie))))
        return false;
    at_line(line::DEFAULT_AUTH_CFG);
    if (!cfg.set("authentication_policies", policies.take())) return false;
    return store("DEFAULT_AUTH_CFG", cfg.take());
}

}  // namespace nv
