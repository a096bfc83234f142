// LinFBB as a peer of end-to-end tests (tests/peers/fbb): started in a home
// of its own on free loopback ports, stopped by its process ids.
#pragma once
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "box_process.h"
#include "telnet_client.h"

namespace qbtest {

class FbbPeer {
 public:
  FbbPeer() : home_(make_temp_dir()) {}
  ~FbbPeer() {
    stop();
    std::string cmd = "rm -rf '" + home_ + "'";
    if (std::system(cmd.c_str())) {
    }
  }
  // Starts LinFBB; false when it is not installed (skip()) or did not start.
  bool start() {
    port_ = free_port();
    partner_port_ = free_port();
    console_port_ = free_port();
    return launch();
  }
  // LinFBB's white-pages maintenance (tests/peers/fbb/wp-update.sh): stopped,
  // its update lines made, started again on the same ports. The update
  // messages go to the calls of the environment's WP_CALLS.
  bool wp_update() {
    stop();
    std::string cmd = kit() + "/wp-update.sh '" + home_ + "' >> '" + home_ + "/start.log' 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    return launch();
  }
  bool launch() {
    std::string cmd = kit() + "/start-fbb.sh '" + home_ + "' " + std::to_string(port_) + " " +
                      std::to_string(partner_port_) + " " + std::to_string(console_port_) + " > '" + home_ +
                      "/start.log' 2>&1";
    int rc = std::system(cmd.c_str());
    started_ = WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    missing_ = WIFEXITED(rc) && WEXITSTATUS(rc) == 77;
    return started_;
  }
  void stop() {
    if (!started_) return;
    std::string cmd = kit() + "/stop-fbb.sh '" + home_ + "' > /dev/null 2>&1";
    if (std::system(cmd.c_str())) {
    }
    started_ = false;
  }
  // Runs sysop console commands; returns what LinFBB answered.
  std::string console(const std::string& args) {
    std::string cmd = "python3 " + kit() + "/fbbctl.py '" + home_ + "' " + args + " 2>&1";
    return run_output(cmd);
  }
  bool missing() const { return missing_; }
  std::string log() const { return slurp(home_ + "/start.log") + slurp(home_ + "/xfbbd.log"); }
  const std::string& home() const { return home_; }
  // Every stored message body, one after the other.
  std::string messages() const {
    std::string all;
    for (int d = 0; d < 10; d++) {
      std::string dir = home_ + "/data/mail/mail" + std::to_string(d);
      DIR* h = opendir(dir.c_str());
      if (!h) continue;
      while (dirent* e = readdir(h))
        if (e->d_name[0] != '.') all += slurp(dir + "/" + e->d_name);
      closedir(h);
    }
    return all;
  }
  int port() const { return port_; }                  // its telnet port
  int partner_port() const { return partner_port_; }  // where it calls N0QBX
  static constexpr const char* CALL = "F0FBB";
  static constexpr const char* PARTNER = "N0QBX";
  static constexpr const char* PARTNER_PASS = "qbxsecret";
  static constexpr const char* OUT_LOGIN = "F0FBB";
  static constexpr const char* OUT_PASS = "fbbsecret";

 private:
  static std::string kit() { return std::string(QB_SOURCE_DIR) + "/tests/peers/fbb"; }
  std::string home_;
  int port_ = 0, partner_port_ = 0, console_port_ = 0;
  bool started_ = false, missing_ = false;
};

// Starts LinFBB in a test body; skips the test where the package is missing.
#define QB_START_LINFBB(fbb)                                                                      \
  do {                                                                                            \
    if (!(fbb).start()) {                                                                         \
      if ((fbb).missing()) GTEST_SKIP() << "LinFBB (Debian package fbb) is not installed: interop test skipped"; \
      FAIL() << (fbb).log();                                                                      \
    }                                                                                             \
  } while (0)

// An environment variable for the kit while a test runs.
struct ScopedEnv {
  std::string name;
  ScopedEnv(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~ScopedEnv() { unsetenv(name.c_str()); }
};

// LinFBB's user N0USR logs in on its telnet port (its prompt: `prompt`).
inline bool linfbb_user_login(Conn& u, const FbbPeer& fbb, const std::string& prompt = ">") {
  if (!u.open(fbb.port()) || !u.wait_text("Callsign : ")) return false;
  u.line("N0USR");
  if (!u.wait_text("Password :")) return false;
  u.line("usrpass");
  return u.wait_text(prompt);
}

// This box as LinFBB's partner N0QBX: its init.qxf, the forward file `fwd`
// and TTY passwords for `users` (call, password). With a `call_port` it
// calls LinFBB there (tcppart.qxf) and listens on a free port; with 0 it
// listens where LinFBB calls N0QBX. Returns its telnet port.
inline int start_partner_box(BoxProcess& box, const FbbPeer& fbb, const std::string& fwd, int call_port,
                             const std::vector<std::pair<std::string, std::string>>& users) {
  std::ofstream(box.home() + "/init.qxf")
      << "boxcall N0QBX\r\nboxaddress N0QBX.#TST.EU\r\nsysopcall DL9SYS\r\ndisable 0\r\nboxheader Testbox\r\n"
      << "fwdtrace 1\r\n";
  std::ofstream(box.home() + "/fwd.qxf") << fwd;
  if (call_port)
    std::ofstream(box.home() + "/tcppart.qxf") << "F0FBB 127.0.0.1 " << call_port << " " << FbbPeer::PARTNER << " "
                                                << FbbPeer::PARTNER_PASS << "\r\n";
  for (const auto& [call, pw] : users) {
    std::string cmd = "echo '" + pw + "' | '" + std::string(QB_BINARY) + "' --home '" + box.home() + "' --ttypw " +
                      call + " > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << call;
  }
  int port = call_port ? free_port() : fbb.partner_port();
  EXPECT_TRUE(box.start({"--headless", "--telnet", "127.0.0.1:" + std::to_string(port)}));
  EXPECT_TRUE(wait_listening(port)) << box.output();
  return port;
}

}  // namespace qbtest
