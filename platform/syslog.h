// Messages for the operating system's log: connections and logins in a fixed
// form that log watchers (fail2ban and the like) can match. Sent as datagrams
// to the local syslog socket ("/dev/log", or $QB_SYSLOG_SOCKET for tests);
// nothing is written when no log daemon listens.
#pragma once

namespace qb {

enum SyslogFacility { SYSLOG_DAEMON = 3, SYSLOG_AUTH = 4 };
enum SyslogSeverity { SYSLOG_WARNING = 4, SYSLOG_NOTICE = 5, SYSLOG_INFO = 6 };

void os_log(SyslogFacility facility, SyslogSeverity severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace qb
