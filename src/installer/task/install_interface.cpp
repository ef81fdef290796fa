/*
 * Converts the install-state messages to and from JSON and links the process's IPC handlers to one
 * front-end object. Incoming packets are parsed into a local struct first, then handed under a
 * lock to the registered sink, whose virtual methods take over. Outgoing notices go the other way:
 * they are built, turned into JSON once, stored, then sent. The sink pointer and its mutex are the
 * shared state, set on construction and cleared by DetachIpc.
 */
#include "installer/task/install_interface.h"

#include <fmt/format.h>

#include <mutex>

#include "config_db/config_db.h"
#include "installer/config/global_config.h"
#include "ipc/ipc.h"
#include "logger/logger.h"

namespace installer {

using nlohmann::json;

namespace {

// A missing key clears `out`, so a reused struct keeps no old value. A key that is present with
// the wrong type, null included, throws from get.
template <typename T>
void ReadOptional(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end()) {
    out = it->template get<T>();
  } else {
    out.reset();
  }
}

// Absence and an empty string give the same result here, unlike ReadOptional. A value that is not
// a string still throws.
std::string ReadOptionalString(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? std::string() : it->get<std::string>();
}

// The object that receives IPC requests; IPC handler threads call it under this lock.
std::recursive_mutex g_sink_mutex;
// Null while no front-end is attached; read and written only under g_sink_mutex.
IInstallNotify* g_sink = nullptr;

// The lock is held for the whole call, so DetachIpc on another thread cannot return while `f`
// still uses the sink. The mutex is recursive, so a callback may take it again on its own thread.
// With no sink, `f` is skipped.
template <typename F>
void WithSink(F&& f) {
  std::lock_guard lock(g_sink_mutex);
  if (g_sink != nullptr) f(*g_sink);
}

}  // namespace

// Unset optionals are left out instead of written as null, because ReadOptional would throw on a
// null.
void to_json(json& j, const InstallerAppInstallState& s) {
  j = json{{"app_id", s.app_id},
           {"state", s.state},
           {"progress", s.progress},
           {"is_installing_engine", s.is_installing_engine}};
  if (s.app_type) j["app_type"] = *s.app_type;
  if (s.engine_name) j["engine_name"] = *s.engine_name;
}

// Fields are filled in order, so a throw halfway leaves `s` partly written; the message handler
// parses into a local and drops it then.
void from_json(const json& j, InstallerAppInstallState& s) {
  s.app_id = j.at("app_id").get<std::string>();
  s.state = j.at("state").get<std::string>();
  s.progress = j.at("progress").get<std::string>();
  ReadOptional(j, "app_type", s.app_type);
  ReadOptional(j, "engine_name", s.engine_name);
  s.is_installing_engine = j.at("is_installing_engine").get<bool>();
}

void to_json(json& j, const InstallCtrl& c) { j = json{{"code", c.code}, {"app_id", c.app_id}, {"source", c.source}}; }

void from_json(const json& j, InstallCtrl& c) {
  c.code = j.at("code").get<int32_t>();
  c.app_id = ReadOptionalString(j, "app_id");
  c.source = ReadOptionalString(j, "source");
}

// Starts from an empty object: without a channel the result must be {} and not null, which
// from_json refuses.
void to_json(json& j, const QueryStopDownload& q) {
  j = json::object();
  if (q.channel_id) j["channel_id"] = *q.channel_id;
}

void from_json(const json& j, QueryStopDownload& q) {
  // find on a non-object simply reports no match, so without this check an array or null would
  // pass as a query that names no channel.
  if (!j.is_object()) throw json::type_error::create(302, "query must be an object", &j);
  ReadOptional(j, "channel_id", q.channel_id);
}

void to_json(json& j, const InstallStateNotice& n) {
  j = json{{"pkgname", n.pkgname},
           {"actualPkgname", n.actualPkgname},
           {"percent", n.percent},
           {"status", n.status},
           {"completedLength", n.completedLength},
           {"totalLength", n.totalLength},
           {"downloadSpeed", n.downloadSpeed},
           {"engineProgress", n.engineProgress},
           {"gameType", n.gameType},
           {"installing_market", n.installing_market},
           {"source", n.source},
           {"notify_source", n.notify_source}};
  if (n.engine_name) j["engine_name"] = *n.engine_name;
  if (n.code) j["code"] = *n.code;
}

void from_json(const json& j, InstallStateNotice& n) {
  n.pkgname = j.at("pkgname").get<std::string>();
  n.actualPkgname = j.at("actualPkgname").get<std::string>();
  n.percent = j.at("percent").get<std::string>();
  n.status = j.at("status").get<std::string>();
  n.completedLength = j.at("completedLength").get<std::string>();
  n.totalLength = j.at("totalLength").get<std::string>();
  n.downloadSpeed = j.at("downloadSpeed").get<std::string>();
  n.engineProgress = j.at("engineProgress").get<bool>();
  ReadOptional(j, "engine_name", n.engine_name);
  n.gameType = j.at("gameType").get<int32_t>();
  n.installing_market = j.at("installing_market").get<bool>();
  n.source = j.at("source").get<std::string>();
  ReadOptional(j, "code", n.code);
  n.notify_source = j.at("notify_source").get<int32_t>();
}

InstallStateNotice MakeInstallStateNotice(const std::string& status, bool sdk_mode, const std::string& sdk_product,
                                          const std::string& app_id, float percent, const std::string& completed_length,
                                          const std::string& total_length) {
  InstallStateNotice n;
  n.pkgname = sdk_mode ? "com.pckwzsdk.install." + sdk_product : app_id;
  // Fixed notation with six decimals: 0.5 becomes "0.500000".
  n.percent = percent != 0 ? fmt::format("{:f}", static_cast<double>(percent)) : std::string();
  n.status = status;
  n.completedLength = completed_length;
  n.totalLength = total_length;
  n.source = sdk_product;
  return n;
}

void SendInstallState(const std::string& status, bool sdk_mode, const std::string& sdk_product,
                      const std::string& app_id, float percent, const std::string& completed_length,
                      const std::string& total_length) {
  InstallStateNotice notice =
      MakeInstallStateNotice(status, sdk_mode, sdk_product, app_id, percent, completed_length, total_length);
  // The same JSON is stored and sent, so the row and the packet agree.
  json body = notice;
  {
    // Written before it is sent; the database is closed again before the send.
    SqliteDatabase db = InstallStatesDatabase();
    SaveInstallState(db, notice.pkgname, body);
  }
  ipc::IpcPacket packet =
      ipc::MakePacket(static_cast<int>(ipc::ClientType::kPckwzSdk), ipc::kMsgInstallerInstallState, body, false);
  ipc::SendPacket(packet, true);
  ipc::SendPacket(packet, false);
}

// Both fields must match exactly. A field absent from the request was read as empty, so it matches
// only an installer whose own value is empty.
bool IsInstallCtrlAccepted(const InstallCtrl& ctrl, const std::string& app_id, const std::string& sdk_product) {
  return ctrl.app_id == app_id && ctrl.source == sdk_product;
}

// Two absent channels match; one absent and one present do not. For example, asked 7 matches own
// 7, while no asked channel does not match own 7.
bool StopDownloadQueryMatches(const std::optional<int64_t>& asked, const std::optional<uint64_t>& own) {
  if (asked.has_value() != own.has_value()) return false;
  return !asked || static_cast<uint64_t>(*asked) == *own;
}

NotifyIdentity NotifyIdentity::FromGlobalConfig() {
  const GlobalConfig& config = GlobalConfig::Instance();
  NotifyIdentity id;
  id.install_action = config.install_action;
  id.app_id = config.app_id;
  id.sdk_product = config.sdk_product;
  id.channel_id = config.channel_id;
  return id;
}

IInstallNotify::IInstallNotify() : IInstallNotify(NotifyIdentity::FromGlobalConfig()) {}

// identity_ must be set before InitIpc, which reads install_action to decide whether to register
// the query.
IInstallNotify::IInstallNotify(NotifyIdentity identity) : identity_(std::move(identity)) { InitIpc(); }

IInstallNotify::~IInstallNotify() { DetachIpc(); }

// The handlers capture nothing and reach the object through g_sink, so they hold no pointer to it
// and do nothing with it after it detaches.
void IInstallNotify::InitIpc() {
  {
    std::lock_guard lock(g_sink_mutex);
    if (g_sink == nullptr) g_sink = this;  // the first front-end keeps the requests
  }
  ipc::RegisterMsgHandler(ipc::kMsgAppInstallState, [](ipc::IpcPacketPtr packet) {
    InstallerAppInstallState state;
    try {
      state = packet->data.get<InstallerAppInstallState>();
    } catch (const std::exception& e) {
      TLOG("Json parse error, please check InstallerAppInstallState, {}", e.what());
      return false;
    }
    WithSink([&](IInstallNotify& sink) { sink.OnAppInstallState(state); });
    return true;
  });
  ipc::RegisterMsgHandler(ipc::kMsgInstallCtrl, [](ipc::IpcPacketPtr packet) {
    InstallCtrl ctrl;
    try {
      ctrl = packet->data.get<InstallCtrl>();
    } catch (const std::exception& e) {
      TLOG("Json parse error, please check InstallCtrl, {}", e.what());
      return false;
    }
    // Passed on without comparing app_id or source with the sink's identity.
    WithSink([&](IInstallNotify& sink) { sink.OnUserInstallCtrl(ctrl); });
    return true;
  });
  if (identity_.install_action == InstallAction::kDownloadOnly) {
    ipc::RegisterQueryHandler(static_cast<int>(ipc::QueryId::kStopDownload), [](const json& data) -> json {
      QueryStopDownload query;
      try {
        query = data.get<QueryStopDownload>();
      } catch (const std::exception&) {
        // Null is also the answer after a successful parse, so the reply does not tell whether a
        // stop was delivered.
        return nullptr;
      }
      WithSink([&](IInstallNotify& sink) {
        // Checked against the current sink, which need not be the object that registered this
        // handler.
        const NotifyIdentity& me = sink.identity();
        if (me.install_action != InstallAction::kDownloadOnly ||
            !StopDownloadQueryMatches(query.channel_id, me.channel_id))
          return;
        // Code 2 is InstallControl::kStop. The sink's own app_id and product are filled in, so the
        // request meets IsInstallCtrlAccepted for that identity.
        sink.OnUserInstallCtrl(InstallCtrl{2, me.app_id, me.sdk_product});
      });
      return nullptr;
    });
  }
}

void IInstallNotify::DetachIpc() {
  std::lock_guard lock(g_sink_mutex);
  // An object that never became the sink leaves the current one attached, and a second call, as
  // from the base destructor, changes nothing.
  if (g_sink == this) g_sink = nullptr;
}

}  // namespace installer
