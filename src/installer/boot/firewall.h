// The installer's own firewall rule, kept where the system keeps its rules.
#pragma once

#include <string>

namespace installer::firewall {

inline constexpr const char* kRuleName = "Tavrins Installer";
inline constexpr const char* kRulesKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\FirewallRules";

// Held for its life by the installer that owns the rule (the one that added it, or took
// over a rule left by an installer that is gone).
inline constexpr const char* kOwnerMutex = "Global\\TavrinsInstallerFirewallRule";

// Makes sure an enabled allow rule of that name exists for `application` (a Windows path),
// unless a running installer owns the rule: that one keeps it. Failures are silent.
void EnsureRule(const std::string& application);
// Removes every rule of that name, only in the installer that owns the rule: a second
// installer on its way out leaves the running one's rule alone. Failures are silent.
void RemoveRule();

// Rule string fields, as the system writes them ("v2.10|Action=Allow|Active=TRUE|...").
std::string FormatRule(const std::string& application, bool active);
std::string RuleField(const std::string& rule, const std::string& field);

}  // namespace installer::firewall
