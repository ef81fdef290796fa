/*
 * Keeps an inbound allow rule for the installer in the registry, with a named mutex deciding which
 * installer process owns it. EnsureRule takes the mutex, then repairs, deduplicates or creates the
 * rule; RemoveRule deletes it and gives the mutex up. Rules are found by the Name field in their
 * text, since their value names are random ids.
 */
#include "installer/boot/firewall.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/named_mutex.h"
#include "platform/registry.h"

namespace installer::firewall {
namespace {

using platform::reg::Hive;

// Builds a random version 4 GUID in braces: 0x4000 and 0x8000 set the version and variant bits,
// and `c` is split across the fourth and fifth groups.
std::string NewRuleId() {
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> dist;
  uint32_t a = dist(rd), b = dist(rd), c = dist(rd), d = dist(rd);
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:04X}-{:04X}{:08X}}}", a, b >> 16, (b & 0x0FFF) | 0x4000,
                     (c >> 16 & 0x3FFF) | 0x8000, c & 0xFFFF, d);
}

// This process's hold on the rule; empty when another installer owns it.
std::mutex g_owner_mutex;
std::unique_ptr<platform::NamedMutex> g_owner;

// Value names of the rules carrying our name.
std::vector<std::string> OurRules() {
  std::vector<std::string> ids;
  for (const auto& id : platform::reg::EnumValueNames(Hive::kLocalMachine, kRulesKey)) {
    auto text = platform::reg::GetString(Hive::kLocalMachine, kRulesKey, id);
    if (text && RuleField(*text, "Name") == kRuleName) ids.push_back(id);
  }
  return ids;
}

}  // namespace

// All profiles, inbound, any protocol: the fields left out take those defaults.
std::string FormatRule(const std::string& application, bool active) {
  return fmt::format("v2.10|Action=Allow|Active={}|Dir=In|App={}|Name={}|", active ? "TRUE" : "FALSE", application,
                     kRuleName);
}

// Matches only at the start of a '|' segment. For "v2.10|Action=Allow|Active=TRUE|" and "Active",
// pos goes 0, 6, 19 and "TRUE" is returned; an absent field gives an empty string.
std::string RuleField(const std::string& rule, const std::string& field) {
  std::string prefix = field + "=";
  size_t pos = 0;
  while (pos < rule.size()) {
    size_t end = rule.find('|', pos);
    if (end == std::string::npos) end = rule.size();
    if (rule.compare(pos, prefix.size(), prefix) == 0)
      return rule.substr(pos + prefix.size(), end - pos - prefix.size());
    pos = end + 1;
  }
  return {};
}

void EnsureRule(const std::string& application) {
  {
    std::lock_guard lock(g_owner_mutex);
    if (!g_owner) g_owner = platform::NamedMutex::TryAcquire(kOwnerMutex);
    if (!g_owner) return;  // a running installer owns the rule
  }
  auto ids = OurRules();
  if (!ids.empty()) {
    // Bring the first rule into shape; drop any duplicates.
    for (size_t i = 1; i < ids.size(); ++i) platform::reg::DeleteValue(Hive::kLocalMachine, kRulesKey, ids[i]);
    auto text = platform::reg::GetString(Hive::kLocalMachine, kRulesKey, ids[0]).value_or("");
    if (RuleField(text, "App") == application && RuleField(text, "Active") == "TRUE") return;
    if (platform::reg::SetString(Hive::kLocalMachine, kRulesKey, ids[0], FormatRule(application, true))) return;
    // The value could not be rewritten, so it is dropped and a new id is tried below.
    platform::reg::DeleteValue(Hive::kLocalMachine, kRulesKey, ids[0]);
  }
  platform::reg::SetString(Hive::kLocalMachine, kRulesKey, NewRuleId(), FormatRule(application, true));
}

void RemoveRule() {
  std::lock_guard lock(g_owner_mutex);
  if (!g_owner) return;
  // Deleted while the mutex is still held, so a rule written by the next owner is not removed
  // here.
  for (const auto& id : OurRules()) platform::reg::DeleteValue(Hive::kLocalMachine, kRulesKey, id);
  g_owner.reset();
}

}  // namespace installer::firewall
