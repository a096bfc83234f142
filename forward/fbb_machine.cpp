// The FBB forward protocol on a forward session: batches of up to five
// proposals answered with one letter each, the accepted messages (plain
// text ending in Ctrl-Z, or compressed in framed blocks), and the turn
// passing between both sides until one of them sends "FQ". Queue entries
// proposed in a turn are settled only when the partner's next block has
// arrived, so a turn that is cut off proposes them again next time.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/bids.h"
#include "forward/fbb_blocks.h"
#include "forward/fbb_fragment.h"
#include "forward/fbb_proposal.h"
#include "forward/fbb_receive.h"
#include "forward/fbb_send.h"
#include "forward/fwdsession.h"
#include "forward/wp.h"
#include "radio/logind.h"
#include "store/bidlist.h"
#include "store/board.h"
#include "store/index.h"
#include "store/mailfile.h"
#include "store/reading.h"
#include "store/send.h"
#include "store/storestate.h"

namespace qb {

namespace {

// One accepted proposal of the partner's block.
struct RxSlot {
  // The raw proposal is kept because parse_proposal fills the session's one current message. By
  // the time this message arrives, later proposals of the batch and erase_forwarded have
  // overwritten it, so rx_mails parses the line again.
  std::string line;
  int fragment = 0;
  // Stream offset asked for with the '!' answer, 0 when the message comes from the start.
  // rx_onemail hands it to FbbIncoming together with the fragment number and the offset that the
  // partner's header states.
  uint32_t offset = 0;
};

// State of one fbb_fwdmachine run, shared by all steps. The machine initialises it as an aggregate
// in field order, so a field added or moved here needs the same change in that initialiser.
struct Machine {
  FwdLink& l;
  FbbVariant v;
  std::vector<RxSlot> rx;
  std::vector<std::string> entries;   // proposed in this turn
  std::string answer;                 // the partner's answer to them
  std::set<std::string> kept;         // entries left for later in this session
  // High-water mark of the temporary BID slots used in this session. The machine clears slots 0 up
  // to this count when it ends, which covers slots left over from a batch that broke off.
  int bid_slots = 0;
  // Box-addressed messages sent in this turn: each is held under the named
  // lock of its path until the turn is settled, so that no other session
  // sends it meanwhile.
  std::set<std::string> locked;
};

// Does nothing for a path that is not in locked, so callers may pass messages that needed no lock,
// as the error exits of tx_mails and the settling in erase_forwarded do.
void release_message_lock(Machine& mc, const std::string& path) {
  if (mc.locked.erase(path)) named_lock_release(path.c_str());
}

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a char above 127 would give
  // where char is signed.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}


// Feeds link bytes to a block reader until it has a whole block.
template <class Reader>
int read_block(std::string& buf, Reader reader) {
  for (;;) {
    size_t used = 0;
    // The reader sees the whole buffer from its start on each round, and one more link byte is
    // added when it asks for more. Bytes behind the finished block stay in buf for the next
    // reader; a lost link or a failed read gives FBB_BAD.
    int r = reader(reinterpret_cast<const uint8_t*>(buf.data()), buf.size(), used);
    if (r != FBB_NEED_MORE) {
      buf.erase(0, used);
      return r;
    }
    if (link_lost()) return FBB_BAD;
    int c = get_char();
    if (c < 0) return FBB_BAD;
    buf += char(c);
  }
}

// An entry of the "m" queue (an E/M line: "M @ ..." or "E @ ...").
bool em_entry(const std::string& e) { return e.size() > 1 && e[1] == ' '; }

// A message to "M" or "E": a home BBS or a remote erase, handled on arrival
// and never stored.
bool em_message(const MailHeader& m) { return m.to[1] == 0 && (m.to[0] == 'E' || m.to[0] == 'M'); }

// The text an E/M message carries in place of a message text.
constexpr const char* EM_TEXT = "\n***sysfile\n\n";

// Work files lie in the same directory as the fragments. The extension keeps the plain text
// ("fbb") and the packed stream ("lha") of one message apart.
std::string work_name(const FwdLink& l, const char* ext) {
  return lower(strformat("fwd/fbb/%s%s.%s", l.call.c_str(), timecode(0), ext));
}

// The at part's callsign is this box: no address.
void drop_own_at(MailHeader& m) {
  std::string at = m.at;
  // Only the part before the first dot is compared: with the box call AB1CDE, the address
  // "AB1CDE.REG.EU" is cleared. An empty address gives an empty call and is left alone.
  std::string call = at.substr(0, at.find('.'));
  if (!call.empty() && !strcasecmp(call.c_str(), params.boxcall)) m.at[0] = 0;
}

// A proposal line into the session's current message. True when valid.
[[nodiscard]] bool parse_proposal(Machine& mc, const std::string& line) {
  FbbProposal p;
  // The result is held back until the end: the current message is filled even from an invalid
  // line, and reply_proposal then answers 'E' without looking at it.
  bool ok = fbb_parse_proposal_line(line.c_str(), p);
  MailHeader& m = store_state().mail;
  mbsend_parse_into(m, "", 0);
  m.fwdlist.clear();
  m.filename[0] = m.filepath[0] = 0;
  m.type = p.type ? p.type : '?';
  std::snprintf(m.from, sizeof m.from, "%s", p.from.c_str());
  std::snprintf(m.at, sizeof m.at, "%s", p.at.c_str());
  std::snprintf(m.to, sizeof m.to, "%s", p.to.c_str());
  std::snprintf(m.board, sizeof m.board, "%s", p.to.c_str());
  // Mail for SYSOP at this box becomes private mail to the configured sysop call. This has to run
  // before drop_own_at, which clears the address tested here, and before usermail is derived from
  // the new recipient.
  if (!std::strcmp(m.board, "SYSOP") && is_ownbox(m.at)) {
    std::snprintf(m.board, sizeof m.board, "%s", params.sysopcall);
    std::snprintf(m.to, sizeof m.to, "%s", params.sysopcall);
    m.type = 'P';
  }
  std::snprintf(m.bid, sizeof m.bid, "%s", p.bid.c_str());
  // Clamped because the field is a signed 32-bit number: a proposed size of 3000000000 is stored
  // as 2147483647 and does not turn negative.
  m.size = int32_t(p.size > 0x7fffffff ? 0x7fffffff : p.size);
  m.reqlife = uint16_t(p.lifetime);
  yield_wait(1);
  std::snprintf(m.via, sizeof m.via, "%s", mc.l.listed ? mc.l.call.c_str() : "");
  drop_own_at(m);
  m.usermail = callsign_ok(m.to) != 0;
  return ok;
}

// 'a' FF, 'b' FQ, 'c' error, otherwise the number accepted (as a count).
int reply_proposal(Machine& mc) {
  note_function("fbb:reply_proposal");
  FwdLink& l = mc.l;
  mc.rx.clear();
  FbbProposalReader reader(mc.v);
  std::vector<FbbAnswer> answers;
  for (;;) {
    std::string line = fwd_read(l, int(FBB_PROPOSAL_LINE_MAX));
    if (link_lost()) return 'c';
    // Drops line feeds left over from a CR LF line end, so "\nFF" is read as "FF". A line with
    // nothing else in it is skipped and gets no answer letter.
    line.erase(0, line.find_first_not_of('\n') == std::string::npos ? line.size() : line.find_first_not_of('\n'));
    if (line.empty()) continue;
    FbbProposalReader::Step step = reader.feed(line.c_str());
    if (step == FbbProposalReader::GOT_FF) return 'a';
    if (step == FbbProposalReader::GOT_FQ) return 'b';
    if (step == FbbProposalReader::FAILED) {
      fwd_send(l, reader.error());
      return 'c';
    }
    if (step == FbbProposalReader::END) break;
    FbbAnswer a;
    if (!parse_proposal(mc, line)) {
      a.letter = 'E';
    } else {
      MailHeader& m = store_state().mail;
      update_mail("fbb");
      char reason[REASON_MAX + 1] = {};
      a.letter = wantmail(reason);
      if (a.letter == '+' || a.letter == 'H') {
        // A BID already registered as being received is put off with '=', so the same message is
        // not taken twice at once. The partner can propose it again later, by which time it is
        // either stored or free.
        if (bidintmp(m.bid)) {
          a.letter = '=';
        } else {
          int n = int(mc.rx.size());
          // The slot number equals the index the message gets in mc.rx. rx_mails relies on this
          // when it frees slot i after message i, so registration and push_back must stay in step.
          settmpbid(m.bid, n);
          mc.bid_slots = std::max(mc.bid_slots, n + 1);
          RxSlot slot;
          slot.line = line;
          // Resuming needs B1. A fragment of 5000 bytes, for example, holds 5000 - 125 = 4875
          // stream bytes; the last 1026 are received again, so the answer is '!' with offset 3849.
          // Without a usable fragment the offset is 0 and the letter from wantmail stands.
          if (mc.v.b1) {
            int number = 0;
            uint32_t off = check_fragment(l.call.c_str(), m.bid, number);
            if (off) {
              a.letter = '!';
              a.offset = off;
              slot.offset = off;
              slot.fragment = number;
            }
          }
          mc.rx.push_back(slot);
        }
      }
    }
    // Refused and invalid proposals get an entry too, since the partner matches letters to
    // proposals by position. mc.rx holds just the accepted ones, in the order in which their
    // messages will arrive.
    answers.push_back(a);
  }
  // Compressed messages follow at once, and a plain one may carry a
  // binary part right behind its "#BIN#" line: the link carries them
  // unchanged.
  if ((mc.v.b || fwd_takes_binary(l)) && !mc.rx.empty()) link_transparent(2);
  fwd_send(l, fbb_answer_line(answers));
  flush_output();
  return int(mc.rx.size());
}

// The stored text of the current message from the session's input. False
// when the store could not keep it (a message a rule does not keep counts
// as received): the exchange must not go on, since the partner takes the
// next block as the answer that its messages arrived.
[[nodiscard]] bool store_current(const std::string& title) {
  MailHeader& m = store_state().mail;
  std::snprintf(m.title, sizeof m.title, "%s", title.c_str());
  update_mail("fbb");
  wantmail(nullptr);
  yield_wait(1);
  long number = savemail();
  yield_wait(1);
  if (number != SAVE_FAILED) return true;
  emit_trace(2, "fbb:rx_onemail", "$%s not stored", m.bid);
  return false;
}

// Receives one accepted message, whose proposal has just been parsed into the current message.
// Plain mode reads a title and text up to Ctrl-Z; compressed mode reads header, data blocks and
// end check, decodes to a work file and stores from that. False ends the session through the ERROR
// state, because the position in the partner's stream is then no longer known.
[[nodiscard]] bool rx_onemail(Machine& mc, const RxSlot& slot) {
  FwdLink& l = mc.l;
  MailHeader& m = store_state().mail;
  if (!mc.v.b) {
    fwd_remark(l, "---- [mail title]");
    std::string title = fwd_read(l, int(FBB_TITLE_MAX));
    fwd_remark(l, "---- [text file]");
    if (em_message(m)) {
      std::string text;
      while (!link_lost()) {
        std::string line = fwd_read(l, 250);
        size_t z = line.find('\x1a');
        // Text beyond about 4096 characters is dropped, but reading goes on to the Ctrl-Z;
        // otherwise the rest would be taken for the title of the next message. The part of the
        // line before the Ctrl-Z still counts.
        if (text.size() < 4096) text += line.substr(0, z) + "\n";
        if (z != std::string::npos) break;
      }
      // A text cut off by a lost link must not reach save_em as if it were complete.
      if (link_lost()) return false;
      save_em(m.to, title.c_str(), text);
      return true;
    }
    m.cont = '!';
    if (!store_current(title)) return false;
    // The text ended with its binary part; the line with the Ctrl-Z the
    // sender puts after it is no part of the next message.
    if (m.cont == 'B') fwd_read(l, int(FBB_TITLE_MAX));
    return true;
  }
  FbbTransfer t;
  t.start();
  const char* err = nullptr;
  // One buffer and one FbbTransfer serve the header, data and end-check readers in turn: bytes one
  // reader leaves unused belong to the next, and the checks run on across them.
  std::string buf;
  FbbHeader h;
  fwd_remark(l, "---- [mail header]");
  // The line end of the partner's last line may still be on its way
  // (LF or NUL after CR): it is no part of the header block.
  for (;;) {
    if (link_lost()) return false;
    int c = get_char();
    if (c < 0) return false;
    if (c == '\n' || c == '\r' || c == 0) continue;
    buf += char(c);
    break;
  }
  int r = read_block(buf, [&](const uint8_t* p, size_t n, size_t& used) {
    return fbb_read_header_block(t, mc.v, p, n, used, h, err);
  });
  if (r != FBB_BLOCK) {
    fwd_send(l, err ? err : FBB_ERR_HEADER);
    return false;
  }
  set_timeouts(params.fwdtimeout);
  yield_wait(1);
  fwd_remark(l, "---- [mail body]");
  FbbReceive rcv;
  // Reception starts at the offset in the partner's header, not at the one asked for; FbbIncoming
  // gets both.
  rcv.begin(mc.v, h.offset);
  FbbIncoming in;
  if (!in.begin(t, mc.v, l.call.c_str(), m.bid, h.offset, slot.offset, slot.fragment)) {
    if (in.error()) fwd_send(l, in.error());
    return false;
  }
  for (;;) {
    std::string payload;
    r = read_block(buf, [&](const uint8_t* p, size_t n, size_t& used) {
      return fbb_read_data_block(t, mc.v, rcv, p, n, used, payload, err);
    });
    if (r == FBB_END) break;
    if (r != FBB_BLOCK || !in.write(payload)) {
      in.fail();
      fwd_remark(l, "---- [yapp error]");
      if (err) fwd_send(l, err);
      return false;
    }
    // Set anew after each block, so the limit applies to the gap between blocks and not to the
    // length of the whole message.
    set_timeouts(params.fwdtimeout);
    yield_wait(1);
  }
  fwd_remark(l, "---- [end of mail]");
  r = read_block(buf, [&](const uint8_t* p, size_t n, size_t& used) {
    return fbb_read_end_check(t, mc.v, p, n, used, err);
  });
  // Without a matching end check the received stream cannot be relied on, so it is discarded here,
  // while a break between data blocks above goes through fail().
  if (r != FBB_BLOCK) {
    in.discard();
    if (err) fwd_send(l, err);
    return false;
  }
  if (em_message(m)) {
    // Only the title counts: the fragment goes undecoded.
    in.discard();
    save_em(m.to, h.title.c_str(), "");
    return true;
  }
  std::string plain = work_name(l, "fbb");
  note_command(strformat("fwd: rx decomp $%s", m.bid).c_str());
  if (!in.finish(t, rcv, plain.c_str())) {
    if (in.error()) fwd_send(l, in.error());
    ::unlink(plain.c_str());
    return false;
  }
  // The text ends with the end mark the store reads up to; without it the
  // store would take the text for one cut off and keep nothing.
  std::FILE* a = s_fopen(plain.c_str(), "sab");
  bool marked = a && std::fputc(0x1a, a) != EOF;
  // The close comes first in the condition so that it runs even when fputc failed. Its result
  // counts because the buffered byte may reach the disk only now, and a full disk shows up at this
  // point.
  if (a) marked = s_fclose(a) == 0 && marked;
  if (!marked) {
    emit_trace(2, "fbb:rx_onemail", "write %s errno=%d %s", plain.c_str(), errno, std::strerror(errno));
    ::unlink(plain.c_str());
    return false;
  }
  std::FILE* f = s_fopen(plain.c_str(), "srb");
  if (!f) {
    emit_trace(2, "fbb:rx_onemail", "open %s error", plain.c_str());
    ::unlink(plain.c_str());
    return false;
  }
  // The store reads from the session's input, so the input is switched to the work file for a
  // while. Device and byte counters are saved first, as the file's bytes are not link traffic, and
  // are put back whether or not the message was stored.
  SessionContext& s = *l.s;
  uint16_t device = current->input_device;
  uint32_t rx_before = s.bytes_rx, tx_before = s.bytes_tx;
  start_file_input(f, device, -1);
  note_command("fwd-rx: update");
  bool stored = store_current(h.title);
  // Still set when the store left the file open. Clearing the pointer after the close keeps later
  // code from using or closing it again.
  if (s.input_file) {
    s_fclose(s.input_file);
    s.input_file = nullptr;
  }
  current->input_device = device;
  s.bytes_rx = rx_before;
  s.bytes_tx = tx_before;
  ::unlink(plain.c_str());
  if (!stored) return false;
  note_command("fwd-rx: saved");
  return true;
}

// Receives the accepted messages in proposal order and stops at the first failure, since what
// follows on the link could not be assigned to a message. Both exits switch the link back from the
// transparent mode set in reply_proposal.
[[nodiscard]] bool rx_mails(Machine& mc) {
  note_function("fbb:rx_mails");
  // Holding the shared pointer keeps these tables alive and the index pi valid across the waits
  // below, even if the session's tables are replaced meanwhile.
  std::shared_ptr<ForwardTables> keep = fwd_tables();
  int pi = keep->partner_of(mc.l.call.c_str());
  for (size_t i = 0; i < mc.rx.size(); i++) {
    // Only valid proposals were accepted into mc.rx.
    (void)parse_proposal(mc, mc.rx[i].line);
    MailHeader& m = store_state().mail;
    std::string at = m.at;
    // Only the first part of the address is shown: to INFO, at "AB1CDE.REG.EU", from XY2Z gives
    // "INFO@AB1CDE < XY2Z". With no address a space takes the place of the '@'.
    std::string text = strformat("$%s (%s%c%s < %s)", m.bid, m.to, at.empty() ? ' ' : '@',
                                 at.substr(0, at.find('.')).c_str(), m.from);
    note_command(("fwd: rx " + text).c_str());
    emit_trace(0, "fwd-rx", "%s", text.c_str());
    if (pi >= 0) keep->partners[size_t(pi)].mailrx++;
    bool ok = rx_onemail(mc, mc.rx[i]);
    // Freed on failure as well, so the BID does not stay marked as being received. Slots of
    // messages behind a failed one are cleared at the end of the machine.
    deltmpbid(int(i));
    if (!ok) {
      link_transparent(0);
      return false;
    }
    yield_wait(1);
  }
  link_transparent(0);
  return true;
}

// ---------------------------------------------------------------------------
// Sending

bool forward_running(const std::string& call) {
  // Codes 6 to 10 are the activity codes fbb_fwdmachine sets for its own states. This session
  // counts itself there, so one session in such a code is allowed: two at code 6 give 2 > 1 and
  // report a running forward, while for codes 1 to 3 a single session is enough.
  static const int codes[] = {1, 2, 3, 6, 7, 8, 9, 10};
  for (int c : codes)
    if (count_sessions(call.c_str(), c, 0) > (c == 6 || c == 7 || c == 8 || c == 9 || c == 10 ? 1 : 0))
      return true;
  return false;
}

// Loads the message of a queue entry into the current message. Empty path:
// the entry is no longer valid.
std::string load_entry(Machine& mc, const std::string& entry) {
  if (entry.size() < 9) {
    emit_trace(2, "fbb:tx_proposal", "trash: %s", entry.c_str());
    return "";
  }
  std::string path = board_file_path(entry.c_str());
  if (path.empty()) {
    emit_trace(2, "fbb:tx_proposal", "dir %s", entry.substr(0, entry.find('/')).c_str());
    return "";
  }
  // Opened just to see that the message file exists; scanheader below works from the path.
  std::FILE* f = s_fopen(path.c_str(), "lrb");
  if (!f) {
    emit_trace(0, "fbb:tx_proposal", "mailfile not existing");
    return "";
  }
  s_fclose(f);
  // Parameters for a caller that is not in the partner tables. Both def and keep must live as long
  // as p, which refers into one of them.
  ForwardPartner def = fpara(mc.l.s);
  std::shared_ptr<ForwardTables> keep = fwd_tables();
  int pi = keep->partner_of(mc.l.call.c_str());
  const ForwardPartner& p = pi >= 0 ? keep->partners[size_t(pi)] : def;
  // A message the header scan turns down gives an empty path just like a missing file, and
  // tx_proposal then removes its entry from the queue.
  if (!scanheader(path.c_str(), p, true, fwd_takes_binary(mc.l))) return "";
  return path;
}

// Picks entries, sends them as one block with a checksum line and waits for the partner's answer.
// Leaves the entries and the answer in mc for tx_mails and erase_forwarded, which match them by
// position. Returns 0 when nothing was proposed; no line has gone out then.
int tx_proposal(Machine& mc) {
  note_function("fbb:tx_proposal");
  FwdLink& l = mc.l;
  mc.entries.clear();
  mc.answer.clear();
  if (forward_running(l.call) || !chkforward(l.call.c_str())) return 0;
  std::vector<std::string> lines;
  // Repeats until a round finds no invalid entry. Invalid ones are deleted from the queue in the
  // round, so the next one fills their places with others; the loop ends only because that
  // deletion takes effect.
  for (;;) {
    mc.entries.clear();
    lines.clear();
    auto take = [&](char kind) {
      std::vector<std::string> got;
      getfwdlistentry(l.call.c_str(), kind, FBB_MAX_PROPOSALS + int(mc.kept.size()), got);
      for (const auto& e : got)
        if (mc.entries.size() < size_t(FBB_MAX_PROPOSALS) && !mc.kept.count(e)) mc.entries.push_back(e);
    };
    if (l.listed) {
      // The 'u' entries come first and at any hour. The 'i' and 'm' entries fill what room is
      // left, within their own forward times, and 'm' also needs a partner with the D variant.
      take('u');
      if (mc.entries.size() < size_t(FBB_MAX_PROPOSALS) && isforwardtime(l.call.c_str(), 1)) take('i');
      if (mc.entries.size() < size_t(FBB_MAX_PROPOSALS) && mc.v.d && isforwardtime(l.call.c_str(), 2)) take('m');
    } else {
      take('l');
    }
    bool invalid = false;
    std::vector<std::string> good;
    for (const auto& e : mc.entries) {
      if (em_entry(e)) {
        good.push_back(e);
        continue;
      }
      std::string path = load_entry(mc, e);
      MailHeader& m = store_state().mail;
      if (path.empty()) {
        invalid = true;
        // For a listed partner just the queue entry goes. For an unlisted caller the message
        // itself is marked erased, provided its header can be read and its board selected, which
        // markerased needs as its current message and board.
        if (l.listed) {
          emit_trace(0, "fbb:tx_proposal", "fwd del: %s", e.c_str());
        } else if (std::string p2 = board_file_path(e.c_str()); !p2.empty()) {
          std::snprintf(m.filepath, sizeof m.filepath, "%s", p2.c_str());
          if (parse_headerline() && selectboard(m.board, 1)) {
            set_board_paths(m, store_state().sel);
            markerased('F', 0, 0);
          }
          emit_trace(0, "fbb:tx_proposal", "fwd erased: %s", e.c_str());
        }
        delfwdlistentry(l.call.c_str(), e.c_str());
        continue;
      }
      good.push_back(e);
    }
    if (invalid) continue;
    mc.entries = good;
    break;
  }
  // The same result as an empty queue: the machine goes on to pass the turn or to wait. The pause
  // keeps it from coming straight back here.
  if (mc.entries.empty()) {
    sleep_ms(8909);
    return 0;
  }
  FbbProposalSum sum(mc.v.d);
  for (const auto& e : mc.entries) {
    // Each message is loaded again, because the checking loop above left only its last one in the
    // shared current message.
    MailHeader& m = store_state().mail;
    std::string path = em_entry(e) ? "" : board_file_path(e.c_str());
    if (em_entry(e)) {
      mbsend_parse(e.c_str(), 0);
      m.type = 'B';
    } else {
      std::snprintf(m.filepath, sizeof m.filepath, "%s", path.c_str());
      parse_headerline();
    }
    if (!m.bid[0]) {
      std::snprintf(m.bid, sizeof m.bid, "%s", newbid());
      emit_trace(1, "fbb:tx_proposal", "gen newbid $%s %s>%s", m.bid, m.from, m.to);
    }
    FbbProposal p;
    p.type = m.type;
    p.from = m.from;
    // An unlisted caller, or a message without an address, gets the partner's own call as the
    // address, so the field is filled in either case.
    p.at = (!l.listed || !m.at[0]) ? l.call : std::string(m.at);
    p.to = m.to;
    p.bid = m.bid;
    struct stat st{};
    // The size is that of the whole mail file, header lines included, so it is more than the text
    // that will be sent. E/M lines have no file and use 80; a failed stat or an empty file gives
    // 1, so the proposed size is at least 1.
    p.size = em_entry(e) ? 80 : ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 1;
    if (p.size <= 0) p.size = 1;
    p.lifetime = m.reqlife;
    std::string line = fbb_proposal_line(mc.v, p);
    fwd_send(l, line);
    sum.add_line(line);
    yield_wait(1);
  }
  fwd_send(l, sum.checksum_line());
  flush_output();
  // Empty lines are passed over. On a lost link the answer may stay empty; the count is still
  // returned, and tx_mails judges the answer.
  for (;;) {
    mc.answer = fwd_read(l, int(FBB_ANSWER_LINE_MAX));
    if (!mc.answer.empty() || link_lost()) break;
  }
  return int(mc.entries.size());
}

// Sends the current message (loaded from path) from the offset; an empty
// path sends an E/M message (its title is the fact).
[[nodiscard]] bool tx_onemail(Machine& mc, const std::string& path, const std::string& title, uint32_t offset) {
  note_function("fbb:tx_onemail");
  FwdLink& l = mc.l;
  SessionContext& s = *l.s;
  std::FILE* f = nullptr;
  std::string line;
  if (!path.empty()) {
    f = s_fopen(path.c_str(), "lrb");
    if (!f) {
      emit_trace(2, "fbb:tx_onemail", "open mailfile error");
      return false;
    }
    // Skips the three header lines and the title that tx_mails has already read, so the text
    // starts at the fifth line.
    for (int i = 0; i < 4; i++) fwd_read_line(f, line);
  }
  std::shared_ptr<ForwardTables> keep = fwd_tables();
  int pi = keep->partner_of(l.call.c_str());
  int64_t t0 = utcnow();
  if (!mc.v.b) {
    fwd_remark(l, "---- [mail title]");
    fwd_send(l, title);
    set_timeouts(params.fwdtimeout);
    fwd_remark(l, "---- [text file]");
    s.msgs_sent++;
    uint32_t b0 = s.bytes_tx;
    if (!f) putf("%s", EM_TEXT);
    if (f) {
      readmail(f, store_state().mail.binoffset, false);
      s_fclose(f);
    }
    putf("\x1a\n");
    flush_output();
    if (pi >= 0) {
      keep->partners[size_t(pi)].mailtx++;
      // The time is raised to at least one second, so a short message sent within the same second
      // does not report a duration of zero.
      lq_update(keep->partners[size_t(pi)], s.call, long(s.bytes_tx - b0), std::max<long>(1, long(utcnow() - t0)));
    }
    return true;
  }
  FbbTransfer t;
  t.start();
  // The header is built before the data is packed, in the order in which both go out, as they
  // share the checks in t.
  std::string head = fbb_header_block(t, mc.v, title, offset);
  std::string plain = work_name(l, "fbb"), packed = work_name(l, "lha");
  long bytes = 0;
  {
    std::FILE* o = s_fopen(plain.c_str(), "swb");
    if (!o) {
      if (f) s_fclose(f);
      emit_trace(2, "fbb:tx_onemail", "fopen %s errno=%d %s", plain.c_str(), errno, std::strerror(errno));
      return false;
    }
    bool written = true;
    if (!f) {
      const std::string text = "\r\n***sysfile\r\n\r\n";
      written = std::fwrite(text.data(), 1, text.size(), o) == text.size();
      bytes = long(text.size());
    }
    if (f) {
      // The text and a binary part go into the work file as they would go
      // to the partner, with CR LF line ends.
      uint16_t device = current->output_device;
      // readmail writes to the session's output, so that is pointed at the work file for this
      // call. The byte counter then gives the length of the text and must be read before it is
      // restored; restoring it keeps the file's bytes out of the link figures.
      std::FILE* saved = s.output_file;
      uint32_t rx_before = s.bytes_rx, tx_before = s.bytes_tx;
      s.output_file = o;
      current->output_device = DEV_FILE;
      readmail(f, store_state().mail.binoffset, true);
      bytes = long(s.bytes_tx - tx_before);
      current->output_device = device;
      s.output_file = saved;
      s.bytes_rx = rx_before;
      s.bytes_tx = tx_before;
    }
    // The error flag has to be read before the close, which ends the stream. The close can fail in
    // its own right when the last buffered bytes do not fit on the disk.
    written = !std::ferror(o) && written;
    written = s_fclose(o) == 0 && written;
    if (!written) {
      // A cut work file would go out as the whole message.
      emit_trace(2, "fbb:tx_onemail", "write %s errno=%d %s", plain.c_str(), errno, std::strerror(errno));
      if (f) s_fclose(f);
      ::unlink(plain.c_str());
      return false;
    }
  }
  if (f) s_fclose(f);
  yield_wait(1);
  std::string wire;
  const char* err = nullptr;
  // The whole message is packed and framed in memory before its first byte is sent. A failure can
  // therefore still be told to the partner as a text line and not in the middle of a block.
  if (!fbb_pack_and_frame(t, mc.v, plain.c_str(), packed.c_str(), offset, wire, err)) {
    ::unlink(plain.c_str());
    ::unlink(packed.c_str());
    if (err) fwd_send(l, err);
    return false;
  }
  fwd_remark(l, "---- [mail header]");
  link_transparent(2);
  for (char c : head) putc_dev(static_cast<unsigned char>(c));
  fwd_remark(l, "---- [mail body]");
  s.msgs_sent++;
  for (size_t i = 0; i < wire.size(); i++) {
    putc_dev(static_cast<unsigned char>(wire[i]));
    // After every 256 bytes (i = 255, 511 and so on) the timeout is renewed and other tasks get to
    // run, so a large message neither times out nor blocks the box.
    if (i % 256 == 255) {
      set_timeouts(params.fwdtimeout);
      yield_wait(1);
    }
  }
  fwd_remark(l, "---- [end of mail]");
  // The output must be flushed while the link is still transparent, or the last binary bytes could
  // be handled as text.
  flush_output();
  link_transparent(0);
  if (pi >= 0) {
    keep->partners[size_t(pi)].mailtx++;
    lq_update(keep->partners[size_t(pi)], s.call, bytes, std::max<long>(1, long(utcnow() - t0)));
  }
  return true;
}

// Sends the entries the partner's answer asks for and skips the others. Nothing is removed from
// the queue here: that waits for erase_forwarded. False means the exchange has broken down and
// leads to the ERROR state.
[[nodiscard]] bool tx_mails(Machine& mc) {
  note_function("fbb:tx_mails");
  FwdLink& l = mc.l;
  std::vector<FbbAnswer> answers;
  const char* err = nullptr;
  if (!fbb_parse_answer_line(mc.answer.c_str(), int(mc.entries.size()), answers, err)) {
    fwd_send(l, err ? err : FBB_ERR_STATUS_PROMPT);
    return false;
  }
  for (size_t i = 0; i < mc.entries.size(); i++) {
    note_command(strformat("fwd: tx mail %d/%d", int(i + 1), int(mc.entries.size())).c_str());
    if (fbb_answer_action(answers[i].letter) != FbbAnswerAction::SEND) continue;
    MailHeader& m = store_state().mail;
    if (em_entry(mc.entries[i])) {
      mbsend_parse(mc.entries[i].c_str(), 0);
      std::string title = m.title;
      emit_trace(0, "fwd-tx", "$%s (%s @%s < %s)", m.bid, m.to, m.at, m.from);
      yield_wait(1);
      if (!tx_onemail(mc, "", title, answers[i].offset)) {
        fwd_send(l, FBB_ERR_INTERNAL);
        return false;
      }
      yield_wait(1);
      continue;
    }
    std::string path = board_file_path(mc.entries[i].c_str());
    std::snprintf(m.filepath, sizeof m.filepath, "%s", path.c_str());
    std::FILE* f = path.empty() ? nullptr : s_fopen(path.c_str(), "lrb");
    if (!f) {
      emit_trace(2, "fbb:tx_mails", "open mailfile error");
      return false;
    }
    std::string l1, l2, l3, title;
    fwd_read_line(f, l1);
    mbsend_parse(l1.c_str(), 0);
    // The address decides whether a lock is needed, hence the first header line is parsed before
    // taking it. A path this session already holds is not taken a second time.
    if (address_kind(m.at) == 1 && !mc.locked.count(path)) {
      // Another session may be sending it to another partner just now.
      while (named_lock_take(path.c_str()) != 1) {
        // The file is closed while waiting, since the session holding the lock may change or
        // remove it. It is opened anew after each pause, and after the lock is held the header is
        // read again from the top, so the values used are current ones.
        s_fclose(f);
        note_command("fwd: wait msg lock");
        sleep_ms(7077);
        f = s_fopen(path.c_str(), "lrb");
        if (!f) {
          emit_trace(2, "fbb:tx_mails", "open mailfile error");
          return false;
        }
      }
      mc.locked.insert(path);
      std::rewind(f);
      fwd_read_line(f, l1);
      mbsend_parse(l1.c_str(), 0);
    }
    fwd_read_line(f, l2);
    fwd_read_line(f, l3);
    fwd_read_line(f, title);
    s_fclose(f);
    std::snprintf(m.filepath, sizeof m.filepath, "%s", path.c_str());
    // The flags are written back through the index line of this name.
    std::string fname = path.substr(path.rfind('/') + 1);
    for (char& ch : fname) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    std::snprintf(m.filename, sizeof m.filename, "%s", fname.c_str());
    // A '*' at the start of the second line marks a message erased since it was proposed. The
    // partner expects its data now, so this cannot be skipped and ends the exchange.
    if (!l2.empty() && l2[0] == '*') {
      fwd_send(l, FBB_ERR_MSG_ERASED);
      release_message_lock(mc, path);
      return false;
    }
    if (title.size() > FBB_TITLE_MAX) title.resize(FBB_TITLE_MAX);
    if (m.type != 'B') {
      // Counts the send attempt, not the success: the flags are written before the transfer. It
      // stops at 127, the largest value a signed char can hold.
      if (m.prop < 127) m.prop = char(m.prop + 1);
      writemailflags();
    }
    std::string at = m.at;
    std::string text = strformat("$%s (%s%c%s < %s)", m.bid, m.to, at.empty() ? ' ' : '@',
                                 at.substr(0, at.find('.')).c_str(), m.from);
    note_command(("fwd: tx " + text).c_str());
    emit_trace(0, "fwd-tx", "%s", text.c_str());
    yield_wait(1);
    if (!tx_onemail(mc, path, title, answers[i].offset)) {
      fwd_send(l, FBB_ERR_INTERNAL);
      // Released here only on failure. After a successful transfer the lock stays until
      // erase_forwarded has settled the entry, or until the machine ends.
      release_message_lock(mc, path);
      return false;
    }
    yield_wait(1);
  }
  return true;
}

// Settles the entries of the last turn by the partner's answer. To be called only when the
// partner's following block has come in without error, as that block is the sign that the messages
// arrived. It uses the current message, so received proposals have to be parsed again afterwards.
void erase_forwarded(Machine& mc) {
  note_function("fbb:erase_forwarded");
  FwdLink& l = mc.l;
  std::vector<FbbAnswer> answers;
  const char* err = nullptr;
  if (!fbb_parse_answer_line(mc.answer.c_str(), int(mc.entries.size()), answers, err)) return;
  for (size_t i = 0; i < mc.entries.size(); i++) {
    const std::string& e = mc.entries[i];
    if (em_entry(e)) {
      // Sent or not, an E/M line is offered once.
      if (l.listed) delfwdlistentry(l.call.c_str(), e.c_str());
      continue;
    }
    MailHeader& m = store_state().mail;
    std::string path = board_file_path(e.c_str());
    std::snprintf(m.filepath, sizeof m.filepath, "%s", path.c_str());
    if (path.empty() || !parse_headerline()) {
      emit_trace(2, "fbb:eraseforwarded", "open mailfile error");
      return;
    }
    std::snprintf(m.filepath, sizeof m.filepath, "%s", path.c_str());
    std::string fname = path.substr(path.rfind('/') + 1);
    for (char& ch : fname) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    std::snprintf(m.filename, sizeof m.filename, "%s", fname.c_str());
    char letter = answers[i].letter;
    char reply;
    if (letter == '=' || letter == 'L') {
      // Proposed again after the pause: the partner may take it by then.
      sleep_ms(31341);
      release_message_lock(mc, path);
      continue;
    } else if (letter == '-' || letter == 'N') {
      reply = '-';
    } else if (letter == 'R' || letter == 'E') {
      reply = 'R';
    } else {
      // All other letters count as delivered, including '!', where only the rest of the message
      // was sent.
      reply = '+';
    }
    if (l.listed) delfwdlistentry(l.call.c_str(), e.c_str());
    fwdproc_reply(l, reply);
    release_message_lock(mc, path);
  }
  mc.entries.clear();
}

}  // namespace

bool fbb_available() { return true; }

// Runs the turns until one side ends. The usual circle is TX_PROPOSAL, TX_MAILS, RX_PROPOSAL,
// RX_MAILS and back; the initiator enters at the first, the other side at RX_PROPOSAL. With
// nothing to send the turn passes with "FF", or leads to WAITING if the partner had nothing
// either. ERROR sends one last line and ends.
void fbb_fwdmachine(FwdLink& l, bool initiator) {
  note_function("fbb:fwdmachine");
  const std::string signature = "fbb:fwdmachine";
  enum { TX_PROPOSAL, TX_MAILS, WAITING, RX_PROPOSAL, RX_MAILS, ERROR, END } state =
      initiator ? TX_PROPOSAL : RX_PROPOSAL;
  Machine mc{l, fbb_variant(l.sid), {}, {}, {}, {}, 0, {}};
  SessionContext& s = *l.s;
  // Starts as true so that an initiator with nothing to send first offers the turn with "FF" and
  // does not go straight to waiting. The second flag allows one waiting period and one more try
  // before the session is closed.
  bool partner_proposed = true, waited = false;
  int proposed = 0;
  note_command("fwd: start");
  std::shared_ptr<ForwardTables> keep = fwd_tables();
  int pi = keep->partner_of(l.call.c_str());
  // The long wait for new mail is for listed partners without option 'U'; for others WAITING
  // pauses for about a second.
  bool wait_for_mail = l.listed && !(pi >= 0 && keep->partners[size_t(pi)].has_option('U'));
  while (state != END) {
    switch (state) {
      case TX_PROPOSAL:
        s.activity_code = 6;
        note_command("fwd: tx proposal");
        proposed = 0;
        if (chkforward(l.call.c_str()) && (proposed = tx_proposal(mc)) > 0) {
          waited = false;
          state = TX_MAILS;
        } else if (partner_proposed) {
          waited = false;
          fwd_send(l, "FF");
          flush_output();
          state = RX_PROPOSAL;
        } else {
          state = WAITING;
        }
        break;
      case TX_MAILS:
        s.activity_code = 7;
        note_command("fwd: tx mails");
        state = tx_mails(mc) ? RX_PROPOSAL : ERROR;
        break;
      case WAITING: {
        s.activity_code = 8;
        note_command("fwd: waiting");
        auto ready = [&]() { return chkforward(l.call.c_str()) && !forward_running(l.call); };
        if (!waited && wait_for_mail) {
          // Fifteen pauses of 17716 to 17730 ms add up to 265845 ms, a little under four and a
          // half minutes. New mail or a lost link ends the wait early.
          for (int k = 1; k <= 15; k++) {
            sleep_ms(17715 + k);
            if (ready() || link_lost()) break;
          }
        } else {
          sleep_ms(1032);
        }
        if (link_lost()) {
          state = END;
        } else if (!waited) {
          waited = true;
          sleep_ms(1032);
          state = TX_PROPOSAL;
        } else if (ready()) {
          sleep_ms(1032);
          state = TX_PROPOSAL;
        } else {
          s.activity_code = 11;
          note_command("fwd: finished");
          fwd_send(l, "FQ");
          flush_output();
          state = END;
        }
        break;
      }
      case RX_PROPOSAL: {
        s.activity_code = 9;
        note_command("fwd: rx proposal");
        int r = reply_proposal(mc);
        // "FF", "FQ" and a new proposal block all confirm the last turn; an error does not, so its
        // entries stay queued. This has to happen before RX_MAILS, where the next messages are
        // received.
        if (r != 'c' && proposed > 0) erase_forwarded(mc);
        if (r == 'a') {
          partner_proposed = false;
          state = TX_PROPOSAL;
        } else if (r == 'b') {
          note_command("fwd: rx FQ");
          state = END;
        } else if (r == 'c') {
          // On a lost link an error line would reach nobody, so the ERROR state is left out.
          state = link_lost() ? END : ERROR;
        } else {
          partner_proposed = true;
          state = RX_MAILS;
        }
        // Keeps a later block from settling the same turn again.
        proposed = 0;
        break;
      }
      case RX_MAILS:
        s.activity_code = 10;
        note_command("fwd: rx mails");
        state = rx_mails(mc) ? TX_PROPOSAL : ERROR;
        break;
      case ERROR:
        s.activity_code = 12;
        note_command("fwd: error");
        fwd_send(l, FBB_ERR_FORWARDING);
        state = END;
        break;
      case END: break;
    }
    if (state != END) yield_wait(1);
  }
  // BIDs of messages that did not arrive would otherwise stay marked as being received, and later
  // proposals of them would be answered with '='.
  for (int i = 0; i < mc.bid_slots; i++) deltmpbid(i);
  while (!mc.locked.empty()) release_message_lock(mc, *mc.locked.begin());
  // The string is constant, so a difference can only come from overwritten memory; the check
  // serves as a trace of that.
  if (signature != "fbb:fwdmachine") emit_trace(3, "fbb:fwdmachine", "signature broken");
  note_command("fwd: terminating");
  flush_output();
  sleep_ms(1000);
}

}  // namespace qb
