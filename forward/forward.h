// Store-and-forward: the forward file "fwd.qxf" with its partner and
// destination tables, the routing decision, the queue files below "fwd",
// the pre-send check, the hold log and the forward status listing.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qb {

struct SessionContext;
struct MailHeader;

// A set of partner numbers (bit i for partner i); grows with the table.
class PartnerSet {
 public:
  void set(size_t i);
  void reset(size_t i);
  bool has(size_t i) const { return i / 64 < bits_.size() && (bits_[i / 64] >> (i % 64) & 1); }
  bool empty() const;
  void assign_or(const PartnerSet& other);

 private:
  std::vector<uint64_t> bits_;
};

struct ForwardPartner {
  std::string call;      // up to 6 characters
  std::string path;      // connect path, words separated by one blank
  std::string hours;     // 24 hour characters, empty when none were given
  int32_t maxsize = 0;   // the "-B" number
  uint32_t options = 0;  // bit n for option letter "A" + n
  bool canconnect = false;
  uint16_t failedconnects = 0;
  int64_t lastout = 0, lastin = 0, lastwp = 0;
  int32_t connecttime = 0;
  uint32_t outcount = 0, incount = 0, mailtx = 0, mailrx = 0;
  int ssid = 0;
  int pending = 0;       // 1 bulletin queued, 2 personal mail queued
  bool due = false;      // a message was queued in a forward hour: call the partner
  int64_t lqtime = 0, lqreport = 0;
  int32_t quality = 0, lqcount = 0, lqlast = 0;
  bool has_option(char letter) const { return options >> (letter - 'A') & 1; }
};

struct ForwardDestination {
  std::string name;      // up to 39 characters
  PartnerSet partners;
};

// The tables read from one forward file. NEW builds a new set aside and
// swaps it in whole; a task that holds the old set keeps a consistent view.
struct ForwardTables {
  std::vector<ForwardPartner> partners;
  std::vector<ForwardDestination> destinations;
  std::unordered_map<std::string, size_t> dest_index;   // name -> destination
  std::unordered_map<std::string, size_t> partner_index;   // call -> partner
  int64_t read_at = 0;
  int partner_of(const char* call) const;   // -1 when none ("DUMMY" never)
};

inline constexpr const char* FWD_FILE = "fwd.qxf";
inline constexpr size_t FWD_NAME_MAX = 39;
inline constexpr size_t FWD_PATH_MAX = 99;

// --- forward file (forward/fwdfile.cpp) -------------------------------------
// The tables in use (never null; empty before the first reading).
std::shared_ptr<ForwardTables> fwd_tables();
void fwd_set_tables(std::shared_ptr<ForwardTables> t);
// Reads a forward file into t. Returns 0, or the number of the line with an
// error (t is then incomplete). `user`: messages also go to the session.
int parse_fwdfile(std::FILE* f, ForwardTables& t, int user);
// Reads "fwd.qxf" and swaps the tables in. At start (first reading) an
// error leaves no partners; a later reading with an error keeps the tables
// in use. Writes the sample when the file is missing. True when tables were
// read (or the sample written); false when the file cannot be read or has an
// error (traced, and told to the user); the callers have nothing to add.
bool initfwdlist(int user);
// A "-X" option word of a destination line, taken into p.
[[nodiscard]] bool scanforwardoption(const char* word, ForwardPartner& p);
// 0, 1 or 2 (see the forward file's hours); mode 0 personal, 1 bulletins,
// 2 E/M and white pages, 3 polling. `hour` -1: the current local hour.
int isforwardtime(const char* call, int mode, int hour = -1);
// The partner record of the current session (or of an unlisted box).
ForwardPartner fpara(SessionContext* s);
void printfwdlist(const char* text);   // DIR PATH
void dirfwdlist(const char* text);     // DIR DESTINATIONS
// A syntax error of a configuration file: bell at the desktop, trace.
void fwd_alarm();

// --- routing (forward/routing.cpp) ----------------------------------------
// Shortens an address against the box's own hierarchical address.
std::string strip_hadr(const std::string& word);
int address_kind(const char* address);
int weiterleiten4(int mode, const char* to, char* at, std::string& list, int level);
int weiterleiten(int mode, const char* to, char* at, std::string& list);

// --- queues (forward/queues.cpp) -------------------------------------------
std::string queue_name(char kind, const char* call);   // "fwd/u_n0call.qxf"
void add_fwdfile(const char* fromcall, int holdminutes, int requeueonly);
int remove_oldentry(const char* queuefile, const char* filename);
void killforwarded(const char* queuefile);
int getfwdlistentry(const char* call, char kind, int max, std::vector<std::string>& out);
int delfwdlistentry(const char* call, const char* entry);
// Marks the partner in the forward list of a message file as done ("*"
// after its call). False when the call is not in the list or the file cannot
// be written (traced); the callers have nothing to add: an unmarked
// partner is offered the message again and refuses it by its BID.
bool markfwd(const char* path, const char* call);
// Something waits to be forwarded to the partner now.
[[nodiscard]] bool chkforward(const char* call);
// Appends a line (with its line end) under the queue's lock; a line that
// cannot be written waits for the next try.
void fwd_queue_append(const std::string& queue, const std::string& line);
// Queue lines that could not be appended, waiting for the next try.
size_t fwd_retry_count();
void fwd_retry_pending();

// A queue taken away from its appenders while a job sends its lines: under
// the queue's lock the file is renamed to a work file of its own, so that a
// line appended meanwhile starts a fresh queue and waits for the next time.
// finish() deletes the work file once its lines were sent. Otherwise the
// destructor puts the lines back in front of whatever was queued meanwhile,
// again under the lock. A work file left
// by an earlier run of the box is taken first, so its lines are not lost.
class TakenQueue {
 public:
  explicit TakenQueue(std::string queue);
  ~TakenQueue();
  TakenQueue(const TakenQueue&) = delete;
  TakenQueue& operator=(const TakenQueue&) = delete;
  // False: no queue, another task holds it, or it could not be taken.
  bool taken() const { return state_ == State::Taken; }
  const std::string& file() const { return work_; }   // the lines to read
  void finish();
  // From now on only these lines (without line ends) go back when the
  // queue is not finished (also when the task ends with its link).
  void keep_only(const std::vector<std::string>& lines);

 private:
  enum class State { None, Taken, Settled };
  void give_back();
  void restore();
  std::string queue_, work_;
  State state_ = State::None;
  bool some_ = false;   // keep_only() was called: front_ holds the lines
  std::string front_;
};
// The work file a queue is taken to ("fwd/w_n0call.wrk").
std::string queue_work_name(const std::string& queue);

// --- hold and pre-send check (forward/hold.cpp) ------------------------------
inline constexpr const char* HOLD_LOG = "trace/sfhold.qxf";
void add_hold(const char* reason, int notify);
// Pre-send check of a message file for a partner: true send now, false not.
// `forward_session` and `takes_binary` describe the session asking.
[[nodiscard]] bool scanheader(const char* path, const ForwardPartner& p, bool forward_session, bool takes_binary);

// --- status (forward/fwdstat.cpp) -------------------------------------------
void fwdstat(const char* text);

// --- service (forward/service.cpp) ------------------------------------------
// Reads the forward file and installs the real forward service.
void forward_install();

}  // namespace qb
