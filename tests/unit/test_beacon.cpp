// The mail beacon over loopback links: which users it announces, how the
// calls are laid out into frame texts, what MAILBEACON does when nobody is
// listed, the frames along the lines of "beacon.qxf", the sysop's beacon
// text, and the node upload of CFGFLEX with the node's prompts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "core/timefmt.h"
#include "db/users.h"
#include "radio/beacon.h"
#include "store/index.h"
#include "test_link_fixture.h"

using namespace qb;
using qbtest::LinkTest;
using qbtest::wait_for;

namespace {

struct Entry {
  int64_t age_s;     // message time: now minus this
  bool read = false;
  bool erased = false;
};

// One 128-byte index line of a personal mail.
std::string index_line(const std::string& call, const Entry& e) {
  std::string l(INDEX_LINE, ' ');
  std::memcpy(&l[0], timecode(utcnow() - e.age_s), 7);
  l[7] = '<';
  std::memcpy(&l[8], "DL9SYS", 6);
  l[14] = e.erased ? 'E' : '>';
  std::memcpy(&l[15], call.data(), call.size());
  if (e.read) l[22] = 'R';
  l[126] = '\r';
  l[127] = '\n';
  return l;
}

// A user directory with its index (oldest entry first) and, unless
// mybbs is null, a user record.
void add_user(const std::string& call, const std::vector<Entry>& entries, const char* mybbs, int64_t lastlogin_age) {
  std::string dir = "user/" + call;
  for (char& c : dir) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  mkdir("user", 0755);
  mkdir(dir.c_str(), 0755);
  if (!entries.empty()) {
    std::ofstream f(dir + "/list.qxf", std::ios::binary);
    for (const Entry& e : entries) f << index_line(call, e);
  }
  if (!mybbs) return;
  user_t u;
  ASSERT_TRUE(loaduser(call.c_str(), u, 1));
  std::snprintf(u.mybbs, sizeof u.mybbs, "%s", mybbs);
  u.lastlogin = static_cast<uint32_t>(utcnow() - lastlogin_age);
  ASSERT_TRUE(storeuser(u));
}

void write(const char* name, const std::string& text) {
  std::ofstream f(name, std::ios::binary);
  f << text;
}

void box_params() {
  userinit();
  params.tracelevel = 0;
  std::snprintf(params.userpath, sizeof params.userpath, "user");
  params.oldestbeacon = 1;
  params.mailbeacon = 1;
  params.disable = 0;
}

std::string syslog() { return qbtest::read_file("trace/syslog.qxf") + qbtest::read_file("trace/syslog_r.qxf"); }

const std::vector<std::string> CALLS = {"DB0BOX", "DB0BOX-7"};

}  // namespace

TEST_F(LinkTest, MailBeaconAnnouncesOnlyNewMailOfLocalUsers) {
  loop_enable();
  run_box(CALLS, [] {
    box_params();
    write("beachead.qxf", "Mail at %m for:");   // no line end: one is added
    const int64_t hour = 3600, day = 86400;
    add_user("DL1NEW", {{2 * hour}}, "DB0BOX.#BAY.DEU.EU", day);                   // listed
    add_user("DL2OLD", {{2 * day}}, "DB0BOX", 3 * day);                            // older than OLDESTBEACON
    add_user("DL3SEE", {{3 * hour}}, "DB0BOX", hour);                             // older than the last login
    add_user("DL4AWY", {{2 * hour}}, "DB0XYZ.#BAY.DEU.EU", day);                  // home BBS elsewhere
    add_user("DL5RD", {{5 * hour}, {hour, true}}, "DB0BOX", day);                // read newest is passed over
    add_user("DL6ER", {{5 * hour}, {hour, false, true}}, "DB0BOX", day);         // erased newest too
    add_user("DL7UN", {{2 * day}, {hour, true}}, "DB0BOX", 3 * day);            // the unread one is too old
    add_user("DL8NR", {{hour}}, nullptr, 0);                                    // no user record
    add_user("DL9NI", {}, "DB0BOX", day);                                        // no index
    std::vector<std::string> frames;
    EXPECT_EQ(mailbeacon_list(&frames, nullptr), 3);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], "Mail at DB0BOX for:\nDL1NEW DL5RD DL6ER\n");
  });
}

TEST_F(LinkTest, MailBeaconLaysCallsIntoLinesAndFrames) {
  loop_enable();
  run_box(CALLS, [] {
    box_params();
    write("beachead.qxf", "Mail for:\n");
    auto call = [](int i) { return strformat("DL1A%c%c", 'A' + (i - 1) / 26, 'A' + (i - 1) % 26); };
    for (int i = 1; i <= 40; ++i) add_user(call(i), {{600}}, "DB0BOX", 86400);
    std::vector<std::string> frames;
    EXPECT_EQ(mailbeacon_list(&frames, nullptr), 40);
    auto names = [&](int from, int to) {
      std::string s;
      for (int i = from; i <= to; ++i) s += call(i) + (i == to ? "\n" : " ");
      return s;
    };
    // Lines of 11 calls; a new frame text begins at a line boundary once the
    // frame text passes 220 characters.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], "Mail for:\n" + names(1, 11) + names(12, 22) + names(23, 33));
    EXPECT_EQ(frames[1], names(34, 40));
    for (const std::string& f : frames) EXPECT_LT(f.size(), 256u);
    // Two destination lines and two frame texts: four frames.
    write("beacon.qxf", "MAIL\n\nMAIL DB0DIG WIDE1-1\n");
    beacon_job(nullptr);
    std::vector<FrameDescriptor> ui = loop_ui_frames();
    ASSERT_EQ(ui.size(), 4u);
    EXPECT_EQ(ax_text(ui[0].dest), "MAIL");
    EXPECT_TRUE(ui[0].digis.empty());
    std::string first = frames[0];
    for (char& c : first)
      if (c == '\n') c = '\r';
    EXPECT_EQ(ui[0].data, first);
    EXPECT_EQ(ui[1].data.back(), '\r');
    ASSERT_EQ(ui[2].digis.size(), 2u);
    EXPECT_EQ(ax_text(ui[2].digis[1]), "WIDE1-1");
    EXPECT_EQ(ax_text(ui[3].source), "DB0BOX");
    EXPECT_NE(syslog().find("mailbeacon: len=" +
                            std::to_string(frames[0].size() + frames[1].size() + 3) + " num=2 frames=4 users=40"),
              std::string::npos)
        << syslog();
  });
}

TEST_F(LinkTest, MailBeaconWithNobodyFollowsMailbeacon) {
  loop_enable();
  run_box(CALLS, [] {
    box_params();
    write("beachead.qxf", "Mail for:\n");
    write("beacon.qxf", "MAIL\n");
    struct {
      int mailbeacon;
      std::vector<std::string> sent;
    } cases[] = {{0, {}}, {1, {"Mail for:\rNONE\r"}}, {2, {"Mail for:\r"}}};
    size_t before = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.mailbeacon);
      params.mailbeacon = static_cast<int16_t>(c.mailbeacon);
      beacon_job(nullptr);
      std::vector<FrameDescriptor> ui = loop_ui_frames();
      std::vector<std::string> sent;
      for (size_t i = before; i < ui.size(); ++i) sent.push_back(ui[i].data);
      before = ui.size();
      EXPECT_EQ(sent, c.sent);
    }
    // A disabled box sends nothing.
    params.disable = 1;
    beacon_job(nullptr);
    EXPECT_EQ(loop_ui_frames().size(), before);
  });
}

TEST_F(LinkTest, BeaconTextGoesAlongEveryLine) {
  loop_enable();
  run_box(CALLS, [] {
    write("beacon.qxf", "BEACON\r\nMAIL DB0DIG\r\n\r\n");
    EXPECT_EQ(beacon_destinations(79), (std::vector<std::string>{"BEACON", "MAIL DB0DIG"}));
    beacon_command("  QRV on 438.300");
    std::vector<FrameDescriptor> ui = loop_ui_frames();
    ASSERT_EQ(ui.size(), 2u);
    EXPECT_EQ(ax_text(ui[1].dest), "MAIL");
    ASSERT_EQ(ui[1].digis.size(), 1u);
    EXPECT_EQ(ui[0].data, "QRV on 438.300");
    EXPECT_EQ(ui[0].pid, 0xF0);
  });
}

TEST_F(LinkTest, CfgflexUploadsAndRecordsTheNodesAnswers) {
  loop_enable();
  loop_station("DB0NOD");
  run_box(CALLS, [] {
    params.tracelevel = 0;
    write("cfgflex.qxf", "p 1 set\nd 2\nt 3\n");
    create_task(TF_SESSION | TF_JOB, 0, cfgflex, "DB0NOD");
    int id = 0;
    ASSERT_TRUE(wait_for([&] { return (id = loop_last_outgoing("DB0NOD")) != 0 && loop_state(id) == LS_CONNECTED; }))
        << syslog();
    EXPECT_EQ(loop_local(id), "DB0BOX-7");   // the second mycall
    ASSERT_TRUE(wait_for([&] { return loop_peek(id) == "p 1 set\rd 2\rt 3\r\r\r"; })) << loop_peek(id) << syslog();
    // Three prompts end the reading; what follows is not recorded. The file
    // is a text file of the box (CR LF line ends).
    loop_write(id, "ok\r=>\r=>\rlast\r=>\rafter\r");
    ASSERT_TRUE(wait_for([] { return qbtest::read_file("cfgflex.out") == "ok\r\n=>\r\n=>\r\nlast\r\n=>\r\n"; }))
        << qbtest::read_file("cfgflex.out");
    std::string log = syslog();
    EXPECT_NE(log.find("cfgflex: connect DB0NOD"), std::string::npos) << log;
    EXPECT_NE(log.find("cfgflex: sending cfgflex.qxf"), std::string::npos) << log;
  });
}

TEST_F(LinkTest, CfgflexStopsReadingAtANodeMessage) {
  loop_enable();
  loop_station("DB0NOD");
  run_box(CALLS, [] {
    write("cfgflex.qxf", "a\nb\nc\n");
    create_task(TF_SESSION | TF_JOB, 0, cfgflex, "DB0NOD");
    int id = 0;
    ASSERT_TRUE(wait_for([&] { return (id = loop_last_outgoing("DB0NOD")) != 0 && !loop_peek(id).empty(); }));
    ASSERT_TRUE(wait_for([&] { return loop_peek(id) == "a\rb\rc\r\r\r"; })) << loop_peek(id);
    loop_write(id, "=>\r*** link failure\r=>\r");
    ASSERT_TRUE(wait_for([] { return qbtest::read_file("cfgflex.out") == "=>\r\n*** link failure\r\n"; }))
        << qbtest::read_file("cfgflex.out");
  });
}
