// The inside of an Account: what is set once when it is opened, the sync pass's working fields
// (guarded by the App's engineMu, as detail::theEngine), grouped by the topic that keeps them,
// the duel reports (the coach's lock), and the copies other threads read (viewMu, a leaf).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/apiclient/apiclient.h"
#include "internal/base/clock.h"
#include "internal/base/folder.h"
#include "internal/base/mutex.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/locks_internal.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/desktop/upload_internal.h"
#include "internal/linkaddon/catchup.h"
#include "internal/linkaddon/duelreport.h"
#include "internal/protocol/api.h"
#include "internal/protocol/catchup.h"
#include "internal/sign/sign.h"
#include "internal/state/state.h"

namespace ostrel::desktop {
namespace detail {

// An account code (sync.cpp) and its renewal: the code, when it expires and when it was fetched;
// what the last failing refresh failed at (FailureKey), and no refresh before retryAt after a
// failure.
struct accountCode {
  std::string value;
  base::WallTime expires{};
  base::WallTime fetched{};
  std::string err;
  base::WallTime retryAt{};
};

// An account's war links (guarded by the App's engineMu): the characters the signed-in user has
// confirmed, as the server last told (absent until first asked), and when that was asked (App
// clock; zero makes the next miss ask again).
struct warLinks {
  std::optional<std::set<std::string>> linked;
  base::WallTime linkedAt{};
};

}  // namespace detail

struct Account::Impl {
  // Set once when the account is opened; read by any thread without a lock.
  std::string name;
  std::string dir;  // accountDir
  // The game folder its saved file is read below: held (Config::Game), else its path.
  std::shared_ptr<const base::Folder> game;
  std::string gameDir;
  std::optional<sign::Key> key;
  std::string keyID;
  std::shared_ptr<apiclient::Client> client;        // every signed call but report uploads
  std::shared_ptr<apiclient::Client> reportClient;  // report uploads only

  // Guarded by viewMu (written with App::Impl::accountsMu held): refreshed by every Accounts
  // call.
  std::string savedFile GUARDED_BY(viewMu);

  // Guarded by App::Impl::engineMu: the working fields of the sync pass.
  state::State st GUARDED_BY(detail::theEngine);
  bool needsLogin GUARDED_BY(detail::theEngine) = false;
  detail::accountCode code GUARDED_BY(detail::theEngine);

  // What the last read of the saved file gave (sync.cpp): its stamp, the account's mark and
  // faction, the newest sequence of each chain, every record ID it held, and its reports (sent by
  // every pass); whether a read succeeded in this run (chains are known), and why the last read
  // failed (empty after one that worked).
  detail::fileStamp stamp GUARDED_BY(detail::theEngine);
  std::string mark GUARDED_BY(detail::theEngine);
  std::string faction GUARDED_BY(detail::theEngine);
  std::map<std::string, int64_t> chains GUARDED_BY(detail::theEngine);
  std::set<std::string> held GUARDED_BY(detail::theEngine);
  std::vector<protocol::Report> reports GUARDED_BY(detail::theEngine);
  bool savedRead GUARDED_BY(detail::theEngine) = false;
  std::string savedErr GUARDED_BY(detail::theEngine);

  // The catch-up (catchup.cpp, catchup_request.cpp): the readings it sends with what it sent of
  // them; whether one is due, when it was last asked (wall clock) and its problem; the side the
  // server refused and when (App clock); its last result; the sequences that failed to read
  // (origin -> sequences).
  detail::catchupReadings readings GUARDED_BY(detail::theEngine);
  // what it sent of them in this run: the reading itself, or its time T, by the reading's key
  std::optional<protocol::ChannelState> stateSent GUARDED_BY(detail::theEngine);
  std::map<std::string, protocol::AddonVersion> sentVersions GUARDED_BY(detail::theEngine);
  std::map<std::string, protocol::BlizzRank> sentBlizz GUARDED_BY(detail::theEngine);
  std::map<std::string, protocol::HKReading> sentHKs GUARDED_BY(detail::theEngine);
  std::map<std::string, protocol::MyPvp> sentMyPvp GUARDED_BY(detail::theEngine);
  // presenceKey -> the count sent
  std::map<std::string, int64_t> sentPresence GUARDED_BY(detail::theEngine);
  std::map<std::string, int64_t> rankSent GUARDED_BY(detail::theEngine);  // GUID -> the rank's T
  // guild key -> the list's T
  std::map<std::string, int64_t> officersSent GUARDED_BY(detail::theEngine);
  std::set<std::string> answersSent GUARDED_BY(detail::theEngine);  // request IDs
  // faction ":" lower-case guild -> newest time
  std::map<std::string, int64_t> guildKosSent GUARDED_BY(detail::theEngine);
  bool catchupDue GUARDED_BY(detail::theEngine) = false;
  base::WallTime catchupAsked GUARDED_BY(detail::theEngine){};
  std::string catchupErr GUARDED_BY(detail::theEngine);
  std::string sideRefused GUARDED_BY(detail::theEngine);
  base::WallTime sideRefusedAt GUARDED_BY(detail::theEngine){};
  std::optional<linkaddon::Catchup> catchup GUARDED_BY(detail::theEngine);
  std::map<std::string, std::set<int64_t>> dropped GUARDED_BY(detail::theEngine);
  // Sign-in and addon keys (links.cpp): the addon seed (32 bytes), the addon keys of the last
  // read, and when each may be offered again (memory only).
  std::optional<std::string> seed GUARDED_BY(detail::theEngine);
  std::vector<protocol::AddonKey> addonKeys GUARDED_BY(detail::theEngine);
  std::map<std::string, base::WallTime> addonKeyWait GUARDED_BY(detail::theEngine);
  // The guild-war sends (warsend.cpp).
  detail::warLinks war GUARDED_BY(detail::theEngine);
  // What a read left to upload while the server asked us to slow down (sync.cpp, cards.cpp).
  detail::pendingUploads pending GUARDED_BY(detail::theEngine);

  // Guarded by App::Impl::coach.mu (coaching.cpp): the account's duel reports by duel ID, at most
  // 50. The catch-up result shares the map; a map once made is never changed (a change makes a
  // new one), so a writer of Catchup.lua may read the one it holds without the lock.
  std::shared_ptr<linkaddon::DuelReportMap> duelReports GUARDED_BY(detail::theCoach);

  // Guarded by viewMu (a leaf): copies that other threads read without waiting for a pass;
  // publish() refreshes them from the working fields (engineMu held, or before the account is
  // shared).
  mutable base::Mutex viewMu ACQUIRED_AFTER(detail::theEngine);
  bool viewKeyRegistered GUARDED_BY(viewMu) = false;
  bool viewNeedsLogin GUARDED_BY(viewMu) = false;
  size_t viewSent GUARDED_BY(viewMu) = 0;
  void publish() REQUIRES(detail::theEngine) EXCLUDES(viewMu);
  // The status snapshot's copies (status.cpp): the last catch-up's problem, the side the
  // server refused when it is the account's own (else empty), and why the saved file was not
  // read. Guarded by viewMu, refreshed by publishStatus (engineMu held) at the end of every pass.
  std::string viewCatchupErr GUARDED_BY(viewMu);
  std::string viewSideRefused GUARDED_BY(viewMu);
  std::string viewSavedErr GUARDED_BY(viewMu);
  void publishStatus() REQUIRES(detail::theEngine) EXCLUDES(viewMu);
};

}  // namespace ostrel::desktop
