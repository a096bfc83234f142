// The box parameters: one global record filled from "init.qxf".
#pragma once
#include <cstdint>

namespace qb {

struct BoxParameters {
  char boxcall[7];
  char boxaddress[40];
  char boxheader[45];
  int16_t summertime;
  int16_t pcisutc;
  int16_t stimeoffset;
  int16_t paclen;
  int16_t minpaclen;
  int16_t maxpaclen;
  int16_t altboardinfo;
  int16_t mailbeacon;
  int16_t timeoutwarning;
  int16_t nounknownroute;
  int16_t asklogin;
  int16_t smoothheader;
  uint16_t fwdssid;
  uint16_t callformat;
  int16_t savebroken;
  char sysopcall[7];
  uint16_t infolife, userlife, oldestfwd, oldestbeacon;
  char userpath[51];
  char infopath[51];
  char m_filter[51];
  char defprompt[25];
  char defcmd[21];
  char mycall[12][10];
  uint16_t mycallcount;
  uint16_t defhelp, deflines, deflf, defstatus, defhold, deffbbcheckmode;
  uint16_t tracelevel, fwdtrace, tcpiptrace;
  int16_t dosinput;
  uint16_t sysopbell, usvsense, watchdog, userquota, maxlogins, disable, sfonly;
  int16_t scrolldelay;
  uint16_t fwdtimeout, usrtimeout, holdtime, crtsave;
  int16_t timeslot;
  int16_t hadrstore;
  int16_t userpw, readlock;
  uint16_t eraselog, remerase, createboard;
  int32_t maxbids;
  uint16_t bidoffset;
  uint32_t defletters[8];   // DEFIDIR, DEFUDIR, DEFILIST, DEFULIST, DEFIREAD, DEFUREAD, DEFCHECK, DEFPS
  uint16_t nopurge, oldumail, defswaplf, tellmode, ltquery;
  int16_t defrea;
};

extern BoxParameters params;   // the one global record

// Clears the whole record to zeros (done by the kernel at start).
void clear_parameters();

}  // namespace qb
