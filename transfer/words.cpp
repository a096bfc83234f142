// The sysop's file words: text, AutoBIN and YAPP transfers of a named file.
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/sessionio.h"
#include "core/helpers.h"
#include "core/session.h"
#include "core/trace.h"
#include "transfer/transfer.h"

namespace qb {

namespace {

// The next blank-separated word, at most n characters.
std::string next_word(const char*& p, size_t n) {
  while (*p == ' ' || *p == '\t') ++p;
  std::string w;
  while (*p && *p != ' ' && *p != '\t') {
    if (w.size() < n) w += *p;
    ++p;
  }
  return w;
}

}  // namespace

void transfer_word(SessionContext& s, TransferWord word, const char* args) {
  const char* p = args ? args : "";
  std::string name = next_word(p, TRANSFER_PATH_MAX);
  for (char& c : name)
    if (c == '\\') c = '/';
  if (!name.empty() && !transfer_path_allowed(s, name)) {
    putf("Path not allowed here: %s\n", name.c_str());
    emit_trace(1, "transfer", "%s: path refused %s", s.call, name.c_str());
    return;
  }
  TransferKind kind = TransferKind::Text;
  bool send = true;
  switch (word) {
    case TransferWord::SendText: break;
    case TransferWord::ReceiveText: send = false; break;
    case TransferWord::SendBin: kind = TransferKind::AutoBin; break;
    case TransferWord::ReceiveBin: kind = TransferKind::AutoBin; send = false; break;
    case TransferWord::SendYapp: kind = TransferKind::Yapp; break;
    case TransferWord::ReceiveYapp: kind = TransferKind::Yapp; send = false; break;
  }
  FileTransfer t(kind);
  if (word == TransferWord::SendBin) {
    // A start offset lets a broken download go on behind what arrived.
    std::string off = next_word(p, 12);
    if (!off.empty()) {
      if (off.find_first_not_of("0123456789") != std::string::npos) {
        putf("Syntax: RBIN <file> [<start offset>]\n");
        return;
      }
      t.offset = std::strtoll(off.c_str(), nullptr, 10);
    }
  }
  t.set_name(name.c_str());
  if (send && t.exists && t.offset > 0 && t.length == 0) {
    putf("The start offset is at or beyond the end of %s.\n", name.c_str());
    return;
  }
  // Both tell the session how the transfer ended; the word has nothing to add.
  if (send) (void)fsend(t);
  else (void)freceive(t);
}

bool transfer_send_file(TransferKind kind, const char* path) {
  FileTransfer t(kind);
  t.set_name(path, false);
  t.set_shared_read();
  return fsend(t);
}

}  // namespace qb
