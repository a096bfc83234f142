/*
 * Tracks BIDs in transfer and answers BIDLIST. Each task writes only its own slots, while lookups
 * walk the slots of all tasks. The command reads those slots or the stored BID records, depending
 * on its options, and one option can add a record.
 */
#include "store/bidlist.h"

#include <cctype>
#include <cstring>
#include <string>

#include "config/lang.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "db/bids.h"
#include "store/board.h"
#include "store/mailfile.h"
#include "store/storestate.h"

namespace qb {

namespace {

void upcase(char* s) {
  for (; *s; s++) *s = char(toupper(static_cast<unsigned char>(*s)));
}

}  // namespace

void settmpbid(const char* bid, int slot) {
  if (slot < 0 || slot >= TMPBID_SLOTS) return;
  // A slot takes 12 characters and the closing zero; longer BIDs are cut, so bidintmp finds them
  // only by the cut form.
  format_cut(store_state().tmpbid[slot], 13, "%s", bid);
}

void deltmpbid(int slot) {
  if (slot < 0 || slot >= TMPBID_SLOTS) return;
  store_state().tmpbid[slot][0] = 0;
}

int bidintmp(const char* bid) {
  // An empty BID would stand for a free slot, so it counts as not being received.
  if (!bid || !*bid) return 0;
  for (int id = 0; id < MAX_TASKS; id++) {
    StoreState* s = store_state_of(id);
    if (!s) continue;
    for (auto& b : s->tmpbid)
      if (b[0] && !strcmp(b, bid)) return 1;
  }
  return 0;
}

void bidlist(char* args) {
  note_function("bidlist");
  SessionContext* s = store_session();
  uint32_t opt = 0;
  if (s) {
    parse_options(*s, args);
    opt = s->opt_plus;
  }
  while (*args == ' ') args++;
  char text[40];
  format_cut(text, sizeof text, "%s", args);
  trim_end(text);
  upcase(text);
  // The options are tested in the order F, I, H, S and the first one set decides; K and C only
  // affect the full listing at the end.
  if (opt & opt_bit('F')) {
    BidLookup r = bidfind(text);
    if (!r.found) {
      putf(ms(Msg::NothingFound), text);
      return;
    }
    std::string path = board_file_path(r.file);
    putf("%s -> %s -> %s\n", text, r.file, path.c_str());
    MailHeader h;
    if (!path.empty() && read_header_of(path.c_str(), h))
      putf("Found: %c %-6s > %-8s @ %.22s\n", h.type, h.from, h.to, h.at);
    return;
  }
  if (opt & opt_bit('I')) {
    putf("Incoming BIDs:\n");
    for (int id = 0; id < MAX_TASKS; id++) {
      StoreState* st = store_state_of(id);
      if (!st || !task_table[id]->session) continue;
      int shown = 0;
      for (auto& b : st->tmpbid) {
        // Free slots are skipped, and a given text matches anywhere in the BID.
        if (!b[0] || (text[0] && !strstr(b, text))) continue;
        // The call and the mail's header appear only with the task's first BID; further ones are
        // indented by 8, the width of the call column.
        if (!shown) putf("\n%-6s: ", task_table[id]->session->call);
        else putf("        ");
        putf("$%-12s", b);
        if (!shown)
          putf(" (%c %-6s > %-8s @ %.22s)", st->mail.type, st->mail.from, st->mail.to, st->mail.at);
        putf("\n");
        shown++;
      }
    }
    return;
  }
  if (opt & opt_bit('H')) {
    uint16_t h = bid_hash(text);
    putf("Hashcode=%04X\n", h);
    if (bidintmp(text)) putf("BID in TMP buffer.\n");
    for (const BidChainEntry& e : bid_chain(h))
      putf("%-6lu%17s:%-12s --> %lu\n", (unsigned long)e.number, e.record.file, e.record.bid,
           (unsigned long)e.record.next);
    return;
  }
  if (opt & opt_bit('S')) {
    // Adds the BID only for a sysop and only if it is not yet known; otherwise nothing happens and
    // nothing is said.
    if (store_is_sysop() && !bidfind(text).found) bidrein(text, "DUMMY");
    return;
  }
  BidRecords records;
  if (!records.ok()) return;
  uint32_t n = records.count();
  putf("Filesize=%lu lastbid=%u\n", (unsigned long)n, records.counter());
  unsigned long listed = 0;
  // Listing starts at record 1, as a next of 0 marks the end of a chain.
  for (uint32_t i = 1; i < n; i++) {
    BidRecord r;
    if (!records.read(i, r)) break;
    if (text[0] && !strstr(r.file, text) && !strstr(r.bid, text)) continue;
    // K keeps only records with a successor. C, tested further down, counts matches without
    // printing them.
    if ((opt & opt_bit('K')) && !r.next) continue;
    listed++;
    if (!(opt & opt_bit('C'))) {
      putf("%-6lu", (unsigned long)i);
      putf("%17s:%-12s", r.file, r.bid);
      if (r.next) {
        BidRecord l;
        putf(" --> %ld", (long)r.next);
        if (records.read(r.next, l)) putf(" (%s) %ld", l.bid, (long)l.next);
      }
      putf("\n");
    }
    if (check_abort()) break;
  }
  putf(ms(Msg::EntriesFound), (unsigned)listed);
}

}  // namespace qb
