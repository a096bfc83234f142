/*
 * Runs the transfer command on a scripted link and checks what it leaves on disk: message files,
 * board indexes and the check list. A command test first puts a message, then calls build_store,
 * picks the session's call and runs the command; the header-line test calls its helper directly.
 * The bulletin keeps its first destination and BID and its old entry is marked erased, while the
 * personal mail is copied under a new BID and the original stays.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <string>

#include "config/lang.h"
#include "db/users.h"
#include "store/transfer.h"
#include "tests/unit/mailcmd_fixture.h"

using namespace qb;
using namespace qbtest;

namespace {

class TransferTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    board_reset();
    store_params();
  }
};

// Turns a message name as the index holds it into its file name on disk. The cast matters because
// tolower is undefined for a negative char.
std::string lower(std::string s) {
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Keeps only names of seven characters, the length of a message name, which also leaves out "."
// and "..". A directory that cannot be opened gives an empty list, and the order is whatever
// readdir yields.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> v;
  DIR* d = opendir(dir.c_str());
  if (!d) return v;
  while (dirent* e = readdir(d))
    if (strlen(e->d_name) == 7) v.push_back(e->d_name);
  closedir(d);
  return v;
}

}  // namespace

// With false, From and To get the prefix whatever their case, and the rest of the line is kept;
// with true the From line passes unchanged. An X-MID line is renamed under true and an X-BID line
// under false. "Subject line" matches no rule and stays as it is.
TEST_F(TransferTest, HeaderLinesOfACopy) {
  EXPECT_EQ(transfer_header_line("From: DL1ABC @ DB0AAA", false), "X-Originally From: DL1ABC @ DB0AAA");
  EXPECT_EQ(transfer_header_line("To:   DL9ME", false), "X-Originally To:   DL9ME");
  EXPECT_EQ(transfer_header_line("Subject line", false), "Subject line");
  EXPECT_EQ(transfer_header_line("to: DL9ME", false), "X-Originally to: DL9ME");
  EXPECT_EQ(transfer_header_line("From: DL1ABC @ DB0AAA", true), "From: DL1ABC @ DB0AAA");
  EXPECT_EQ(transfer_header_line("X-MID: 123ABC", true), "X-Old-MID: 123ABC");
  EXPECT_EQ(transfer_header_line("X-BID: 77X", false), "X-Old-BID: 77X");
}

TEST_F(TransferTest, BulletinToAnotherBoardKeepsNameAndBid) {
  ScriptLink link;
  run_on_link(link, [&] {
    int64_t now = utcnow();
    FixtureMsg a{"ALL", "ALL < DL1ABC @ WW $TR1DL1ABC", now - 86400};
    a.title = "Moving on";
    std::string name = put_message(a);
    // No fixture message goes to TECH, so its directory is made by hand before build_store is
    // given the board name.
    mkdir("info/tech", 0755);
    build_store({"ALL", "TECH"});
    session_as("DL1ABC");
    std::string out = run_cmd(link, cmd_transfer, "ALL 1 > TECH");
    EXPECT_NE(out.find(strformat(ms(Msg::OneMessageAction), ms(Msg::ActionTransferred).c_str())), std::string::npos) << out;
    std::string moved = read_file("info/tech/" + lower(name));
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(moved.substr(0, 12), "ALL < DL1ABC");   // first destination stays
    EXPECT_NE(moved.find("$TR1DL1ABC"), std::string::npos);
    EXPECT_NE(moved.find("Moving on"), std::string::npos);
    std::string idx = index_of("TECH");
    ASSERT_EQ(idx.size(), size_t(INDEX_LINE));
    EXPECT_EQ(idx.substr(0, 7), name);
    // The old one is erased with T; the check list points to TECH with number 1.
    EXPECT_EQ(index_of("ALL")[14], 'T');
    std::string check = read_file("check.qxf");
    ASSERT_EQ(check.size(), size_t(INDEX_LINE));
    // Eight characters of board name, padded with blanks, then the tilde.
    EXPECT_EQ(check.substr(15, 9), "TECH    ~");
    EXPECT_EQ(check[14], '>');
    EXPECT_EQ(get_le16(reinterpret_cast<const uint8_t*>(read_file("checknum.qxf").data())), 1);
    // To its own board: nothing happens.
    out = run_cmd(link, cmd_transfer, "TECH 1 > TECH");
    EXPECT_NE(out.find(ms(Msg::NoMatchingMessage).c_str()), std::string::npos) << out;
    EXPECT_EQ(index_of("TECH").size(), size_t(INDEX_LINE));
  });
}

TEST_F(TransferTest, PersonalMailCopiedByAThirdPerson) {
  ScriptLink link;
  run_on_link(link, [&] {
    int64_t now = utcnow();
    FixtureMsg p{"DL9ME", "DL9ME < DL1ABC @ DB0BOX $OLDMID1", now - 3600};
    p.title = "Private note";
    p.text = "Body text\n";
    std::string name = put_message(p);
    build_store({});
    session_as("DL9ME");
    std::string out = run_cmd(link, cmd_transfer, "DL9ME 1 > DK2XY");
    EXPECT_NE(out.find(strformat(ms(Msg::OneMessageAction), ms(Msg::ActionTransferred).c_str())), std::string::npos) << out;
    auto copies = files_in("user/dk2xy");
    // Has to stop the test on failure, since copies[0] is read next.
    ASSERT_EQ(copies.size(), 1u);
    std::string c = read_file("user/dk2xy/" + copies[0]);
    EXPECT_EQ(c.substr(0, 14), "DK2XY < DL1ABC");
    EXPECT_EQ(c.find("$OLDMID1"), std::string::npos);   // a new BID
    EXPECT_NE(c.find("\r\nCP DL9ME: Private note\r\n"), std::string::npos) << c;
    EXPECT_NE(c.find("X-Transfer: "), std::string::npos);
    EXPECT_NE(c.find("X-Original-Date: "), std::string::npos);
    EXPECT_NE(c.find("X-Originally From: DL1ABC"), std::string::npos) << c;
    EXPECT_NE(c.find("Body text"), std::string::npos);
    EXPECT_EQ(index_of("DK2XY").size(), size_t(INDEX_LINE));
    // The first mailbox keeps the mail.
    EXPECT_EQ(index_of("DL9ME")[14], '>');
    EXPECT_FALSE(read_file("user/dl9me/" + lower(name)).empty());
  });
}

TEST_F(TransferTest, NewCallIsUsed) {
  ScriptLink link;
  run_on_link(link, [&] {
    put_message({"DL9ME", "DL9ME < DL1ABC @ DB0BOX $OLDMID2", utcnow() - 60});
    build_store({});
    // The user database names the new call of DK2XY.
    userinit();
    user_t u;
    ASSERT_TRUE(loaduser("DK2XY", u, 1));
    std::strcpy(u.newcall, "DK2NEW");
    // Must be stored before the command runs, as the transfer finds the new call through the user
    // database.
    ASSERT_TRUE(storeuser(u));
    ASSERT_TRUE(loaduser("DK2NEW", u, 1));
    session_as("DB0SYS", 1);
    std::string out = run_cmd(link, cmd_transfer, "DL9ME 1 > DK2XY");
    EXPECT_NE(out.find("Using new call DK2NEW.\n"), std::string::npos) << out;
    EXPECT_EQ(files_in("user/dk2new").size(), 1u);
    EXPECT_EQ(files_in("user/dk2xy").size(), 0u);
  });
}
