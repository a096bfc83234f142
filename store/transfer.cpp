/*
 * Writes the selected message again as a file in another board's directory, under a header rebuilt
 * from the old one and the target, and adds it to that board's index. The task's store state
 * serves as the work area, so it is saved first and put back at the end. The steps stand in a loop
 * that runs once, and a failing step breaks out to the common clean-up. The original is marked as
 * transferred last of all, when the state describes it again.
 */
#include "store/transfer.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/fwdservice.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/bids.h"
#include "db/userquery.h"
#include "store/board.h"
#include "store/checklist.h"
#include "store/index.h"
#include "store/listing.h"
#include "store/mailfile.h"
#include "store/reading.h"
#include "store/safefile.h"
#include "store/storeservices.h"

namespace qb {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}

bool get_line(FILE* f, std::string& line, size_t max = 4096) { return read_crlf(f, line, max) != 0; }

bool starts_nocase(const std::string& s, const char* p) { return strncasecmp(s.c_str(), p, strlen(p)) == 0; }

// Last component of the directory of a path.
std::string dir_component(const std::string& path) {
  // "msgs/ibm/a1" gives "ibm", and so does "ibm/a1"; a path without a slash gives an empty string.
  size_t sl = path.rfind('/');
  std::string d = sl == std::string::npos ? "" : path.substr(0, sl);
  size_t s2 = d.rfind('/');
  return s2 == std::string::npos ? d : d.substr(s2 + 1);
}

// Number of the line of a file name in an index (0 when not found).
long line_number_of(const char* listpath, const char* filename) {
  int fd = s_open(listpath, "srb");
  if (fd < 0) return 0;
  int found = 0;
  seek_fname(fd, filename, &found, 1);
  long n = found ? long(lseek(fd, 0, SEEK_CUR) / INDEX_LINE) + 1 : 0;
  s_close(fd);
  return n;
}

struct TransferSave {
  StoreState st;
};

}  // namespace

// The old IDs are renamed because the new message gets its own BID: "X-BID: 12AB" becomes
// "X-Old-BID: 12AB". With own false, address lines get a prefix, so that they no longer begin with
// a keyword such as "from" or "to".
std::string transfer_header_line(const std::string& l, bool own) {
  if (!l.compare(0, 7, "X-MID: ")) return "X-Old-MID: " + l.substr(7);
  if (!l.compare(0, 7, "X-BID: ")) return "X-Old-BID: " + l.substr(7);
  if (!own && (starts_nocase(l, "from") || starts_nocase(l, "to: ") || starts_nocase(l, "to ") ||
               starts_nocase(l, "de: ") || starts_nocase(l, "de ") || starts_nocase(l, "fm ")))
    return "X-Originally " + l;
  return l;
}

int mbtransfer(const char* target_in) {
  note_function("mbtransfer");
  SessionContext* s = current ? current->session : nullptr;
  StoreState& st = store_state();
  std::string target = upper(target_in ? target_in : "");
  while (!target.empty() && target[0] == ' ') target.erase(0, 1);
  std::string tname = target.substr(0, std::min(target.find(' '), target.size()));
  if (tname.size() > 6) tname.resize(6);
  if (named_lock_test("sendlock") || params.disable) {
    putf("%s", ms(Msg::BoxBusy).c_str());
    return 0;
  }
  char nc[7];
  if (callsign_ok(tname.c_str()) && get_newcall(tname.c_str(), nc)) {
    {
      putf("Using new call %s.\n", nc);
      target = std::string(nc) + target.substr(tname.size());
      tname = nc;
    }
  }
  TransferSave* save = t_new<TransferSave>("tran");
  if (!save) return 0;
  save->st = st;
  const std::string oldpath = lower(st.mail.filepath);
  const std::string oldname = st.mail.filename;
  const int64_t oldtime = f2time(oldname.c_str());
  const bool from_userboard = st.sel.userboard;
  int result = 0;
  bool samename = false;
  bool to_bulletin_board = false;
  FILE* in = nullptr;
  FILE* out = nullptr;
  std::string newpath;
  do {
    in = s_fopen(oldpath.c_str(), "srb");
    if (!in) {
      emit_trace(2, "mbtransfer", "fopen %s errno=%d %s", oldpath.c_str(), errno, strerror(errno));
      break;
    }
    MailHeader& m = st.mail;
    std::string l1, l;
    get_line(in, l1, 400);
    mbsend_parse_into(m, l1.c_str(), 0);
    if (m.type == 'A' || (m.type == 'B' && m.erase == 'T')) {
      result = -1;
      break;
    }
    char cont = m.cont;
    // Only a bulletin moved to another bulletin board stays the same message;
    // a personal mail that lands in a bulletin board is a new one.
    const bool was_bulletin = m.type == 'B';
    // Two lines are skipped, and the third is the title, whose trailing spaces are cut off.
    // after_title then marks where the body starts.
    get_line(in, l);
    get_line(in, l);
    get_line(in, l, 79);
    while (!l.empty() && l.back() == ' ') l.pop_back();
    std::string oldtitle = l;
    long after_title = ftell(in);
    bool target_call = callsign_ok(tname.c_str()) != 0;
    // For a call as target the stored address is dropped, so a command without "@" leaves it
    // empty. For a board as target the old address stays in that case.
    if (target_call) m.at[0] = 0;
    std::string oldto = m.to;
    int oldreq = m.reqlife;
    m.reqlife = 0;
    MailHeader tgt = m;
    mbsend_parse_into(tgt, target.c_str(), 2);
    if (!strcasecmp(tgt.to, dir_component(oldpath).c_str())) {
      result = -1;
      break;
    }
    memcpy(m.to, tgt.to, sizeof m.to);
    memcpy(m.board, tgt.board, sizeof m.board);
    m.usermail = tgt.usermail;
    if (tgt.at[0] || target_call) memcpy(m.at, tgt.at, sizeof m.at);
    m.cont = cont;
    if (m.usermail) m.type = 'P';
    else if (m.type == 'P') m.type = 'B';
    bool bulletin = was_bulletin && m.type == 'B';
    if (bulletin && !from_userboard) {
      format_cut(m.to, sizeof m.to, "%s", oldto.c_str());
    }
    forward_service().route(1, m.board, m.at, m.fwdlist);
    yield_wait(1);
    int r = selectboard(m.board, s && s->sysop);
    if (!r || (strlen(st.sel.name) == 1 && !(s && s->sysop))) break;
    if (!xmkdir(st.sel.dir) && !isdir(st.sel.dir)) {
      emit_trace(2, "mbtransfer", "mkdir %s error", st.sel.dir);
      break;
    }
    to_bulletin_board = !st.sel.userboard;
    bool own = s && (!strcmp(m.from, s->call) || s->sysop);
    if (!bulletin && !own) {
      std::string t = strformat("CP %s: %.67s", s ? s->call : "", oldtitle.c_str());
      format_cut(m.title, sizeof m.title, "%s", t.c_str());
    } else {
      format_cut(m.title, sizeof m.title, "%s", oldtitle.c_str());
    }
    if (!bulletin || !m.bid[0]) format_cut(m.bid, sizeof m.bid, "%s", newbid());
    std::string olddir = dir_component(oldpath);
    samename = board_find(olddir.c_str()) >= 0 && !strcasecmp(upper(olddir).c_str(), target.c_str());
    // A message moved back into a board that still holds its erased original
    // must not overwrite that file (nor share its name in the index, where
    // the purge of the original would delete the moved one): it takes a new
    // name like the same-name case.
    std::string beside = lower(st.sel.dir) + "/" + lower(oldname);
    if (!target_call && !samename && access(beside.c_str(), F_OK) == 0) samename = true;
    std::string fname = (target_call || samename) ? new_mail_filename(st.sel.dir) : oldname;
    format_cut(m.filename, sizeof m.filename, "%s", fname.c_str());
    if (!strstr(st.sel.mask, "*.*")) {
      emit_trace(3, "mbtransfer", "mask %s", st.sel.mask);
      break;
    }
    set_board_paths(m, st.sel);
    newpath = lower(m.filepath);
    out = s_fopen(newpath.c_str(), "sw+b");
    if (!out) {
      emit_trace(3, "mbtransfer", "fopen %s errno=%d %s", newpath.c_str(), errno, strerror(errno));
      break;
    }
    // Option 1 stays on until the copy is complete. A break before that leaves the partial file to
    // the clean-up behind the loop, which removes it by closing it.
    s_fsetopt(out, 1);
    int lt = oldreq ? oldreq : st.sel.lifetime;
    // The board's limits win over the request, with the minimum applied last: for lifetime 30 and
    // minlife 5, a request of 90 gives 30 and one of 2 gives 5. A board lifetime of 0 sets no
    // upper limit.
    if (lt > st.sel.lifetime && st.sel.lifetime) lt = st.sel.lifetime;
    if (lt < st.sel.minlife) lt = st.sel.minlife;
    m.lifetime = uint16_t(lt);
    m.reqlife = oldreq;
    m.hold = m.prop = m.reply = m.erase = '!';
    bool ok = writeheader(out, true);
    long oldpos = after_title;
    if (!bulletin) {
      fseek(in, after_title, SEEK_SET);
      // The loop reads one line too many, so here keeps the position behind the last R: line. The
      // old R: lines are left out, and the one from makerline takes their place.
      long here = ftell(in);
      while (get_line(in, l, 255) && !l.compare(0, 2, "R:")) here = ftell(in);
      fseek(in, here, SEEK_SET);
      std::string hdr = std::string(makerline(1, 0)) + "\n";
      hdr += strformat("X-Transfer: %s by %s @ %s\n", format_date(utcnow(), 12), s ? s->call : "",
                       params.boxaddress);
      hdr += strformat("X-Original-Date: %s\n", format_date(oldtime, 10));
      for (;;) {
        long p = ftell(in);
        if (!get_line(in, l, 255)) break;
        // Lines are rewritten up to the first empty one, and oldpos marks where the unchanged rest
        // begins. If no empty line follows, the whole text passes through here and nothing remains
        // for the copy below.
        if (l.empty()) {
          oldpos = ftell(in);
          break;
        }
        hdr += transfer_header_line(l, own) + "\n";
        oldpos = ftell(in);
        (void)p;
        yield_wait(1);
      }
      hdr += "\n";
      ok = write_crlf(out, hdr) && ok;
    }
    fflush(out);
    long newlen = ftell(out);
    // The rest of the old file.
    fseek(in, oldpos, SEEK_SET);
    char buf[255];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
      ok = fwrite(buf, 1, n, out) == n && ok;
      yield_wait(1);
    }
    ok = fflush(out) == 0 && ok;
    if (!ok) {
      emit_trace(3, "mbtransfer", "write %s", newpath.c_str());
      break;
    }
    if (m.binoffset) {
      // The bytes from oldpos on now start at newlen, so the binary part moves by the difference:
      // an offset of 1000 with oldpos 200 and newlen 260 becomes 1060.
      long nb = long(m.binoffset) + (newlen - oldpos);
      if (nb < 0) emit_trace(2, "mbtransfer", "offset %ld in %s", nb, newpath.c_str());
      else m.binoffset = int32_t(nb);
    }
    s_fsetopt(out, 0);
    s_fclose(out);
    out = nullptr;
    s_fclose(in);
    in = nullptr;
    format_cut(m.filepath, sizeof m.filepath, "%s", newpath.c_str());
    if (m.binoffset) writelines();
    if (m.size == 0) break;
    long number = appenddirlist(from_userboard || samename ? 1 : 0);
    if (number <= 0) break;
    // The number of the line as it really lies in the index.
    long real = line_number_of(m.listpath, m.filename);
    if (real > 0) number = real;
    if (to_bulletin_board) {
      forward_service().queue("", forward_service().user_fwddelay(m.from), from_userboard ? 0 : 1);
      board_touch(st.sel.name, oldtime);
      // A bulletin moved under its old name still has its line in the check list, which is changed
      // in place. In the other cases appenddirlist was called with 1 instead of 0.
      if (!from_userboard && !samename) {
        int cf = s_open(CHECK_FILE, "sr+b");
        if (cf < 0) {
          emit_trace(2, "mbtransfer", "check");
        } else {
          int found = 0;
          seek_fname(cf, m.filename, &found, 1);
          if (found) {
            int64_t pos = lseek(cf, 0, SEEK_CUR);
            // Both values overwrite fixed columns: the name padded to 8 characters plus "~" makes
            // 9 bytes, and the remainder by 1000 keeps the lifetime at three digits.
            std::string b = strformat("%-8s~", st.sel.name);
            std::string life = strformat("%3.3d", int(m.lifetime) % 1000);
            if (!pwrite_full(cf, b.data(), 9, pos + 15) || !pwrite_full(cf, life.data(), 3, pos + 51))
              emit_trace(2, "mbtransfer", "check write");
            int nf = s_open(CHECKNUM_FILE, "sr+b");
            if (nf >= 0) {
              uint8_t nb[2];
              put_le16(nb, uint16_t(number));
              // The numbers file has two bytes for a line of the check list, so the line at 3 *
              // INDEX_LINE has its number at byte 6.
              if (!pwrite_full(nf, nb, 2, (pos / INDEX_LINE) * 2)) emit_trace(2, "mbtransfer", "check numbers write");
              s_close(nf);
            }
          }
          s_close(cf);
        }
      }
    } else {
      forward_service().queue("", forward_service().user_fwddelay(m.from), 0);
      store_services->mail_notice(m.to, strformat("%s %ld", m.from, number).c_str());
      forward_service().user_fwdcheck(m.to);
    }
    writemailflags();
    result = 1;
  } while (false);
  if (out) s_fclose(out);   // delete option 1 removes the partial file
  if (in) s_fclose(in);
  // The kind of the target board must be read before the state is put back, since that overwrites
  // st.sel. The session's opt_userboard is then set from it.
  bool ub = st.sel.userboard;
  ConvMessage* conv = s ? s->conv_head : nullptr;
  st = save->st;
  if (s) {
    s->conv_head = conv;
    s->opt_userboard = ub ? 1 : 0;
  }
  t_delete(save);
  // This has to follow the restore, because st.mail now describes the original again and no longer
  // the new message. Mail transferred to a user leaves the original unmarked. If the marking
  // fails, this is only traced and the result stays 1, as the new message already exists.
  if (result == 1 && to_bulletin_board && !markerased('T', 0, samename ? 1 : 0))
    emit_trace(2, "mbtransfer", "original of %s not marked as transferred", st.mail.bid);
  return result;
}

}  // namespace qb
