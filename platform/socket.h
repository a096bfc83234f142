// Non-blocking TCP sockets: a listener and accepted connections. Nothing here
// waits; the caller registers the descriptors with the kernel's idle poll.
#pragma once
#include <cstddef>
#include <string>

namespace qb {

// Splits "[ADDR:]PORT" (ADDR defaults to 127.0.0.1). Returns false for a
// malformed text or a port outside 1..65535.
bool parse_listen_address(const std::string& text, std::string* address, int* port);

// Opens a non-blocking listening socket on address:port (SO_REUSEADDR).
// Returns the descriptor or -1 (errno tells why). Port 0 picks a free port.
int tcp_listen(const std::string& address, int port);
// The port a socket is bound to, or -1.
int tcp_local_port(int fd);
// Accepts one waiting connection (non-blocking, close-on-exec); returns its
// descriptor and the peer's "address:port", or -1 when none is waiting.
int tcp_accept(int listen_fd, std::string* peer);
// Reads what is there: > 0 bytes read, 0 the peer closed, -1 nothing now
// (would block), -2 a hard error (the connection is gone).
long tcp_read(int fd, void* buffer, size_t size);
// Writes what the socket takes now: >= 0 bytes written, -2 a hard error.
long tcp_write(int fd, const void* data, size_t size);
// "address port N" of a peer's "address:port", for logs (an IPv6 address
// keeps its colons).
std::string host_port_text(const std::string& peer);
// Starts a non-blocking connect to a numeric address; returns the descriptor
// (watch it for POLLOUT) or -1.
int tcp_connect_start(const std::string& address, int port);
// The outcome of a started connect: 0 connected, -1 still under way, -2 failed.
int tcp_connect_finish(int fd);
// A host name or numeric address as a numeric address (may wait for the
// resolver: call it before the kernel runs). False when it cannot be found.
bool resolve_host(const std::string& host, std::string* numeric);
// Closes a descriptor (ignoring errors).
void tcp_close(int fd);

// Local (Unix domain) stream sockets, for the sysop console of a running box.
// Listens on path, mode 0600; a stale socket file (nobody listening) is
// replaced, a live one is left alone (-1, errno EADDRINUSE).
int unix_listen(const std::string& path);
// The user id of the process at the other end of a local socket, or -1.
long unix_peer_uid(int fd);
// Connects to a listening local socket (blocking); the descriptor or -1.
int unix_connect(const std::string& path);

// The console client: relays the terminal to the box's console socket and
// back until either side ends. Telnet negotiation from the box is answered
// (everything refused but the box's own echo, which turns the terminal's
// echo off while a password is typed). Returns the exit code.
int console_client(const std::string& path);

}  // namespace qb
