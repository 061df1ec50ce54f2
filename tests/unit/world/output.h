// What the unit-test world's clients were sent: the bytes that reached the
// test's end of a socket and what still waits in a send queue, as lines.
#pragma once

#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>

#include "queue.h"
#include "struct.h"

namespace fixture {

using Lines = std::vector<std::string>;

// What arrived at the test's end of a socket so far (also after the server
// closed its end).
inline std::string read_peer(int peer) {
  std::string data;
  char buf[8192];
  ssize_t n;
  for (int i = 0; i < 10000 && (n = read(peer, buf, sizeof buf)) > 0; i++)
    data.append(buf, static_cast<size_t>(n));
  return data;
}

// Everything the server sent local client c (whose socket's other end is
// peer) since the last call: what reached the socket, then what still waits
// in its send queue, which is consumed (peer -1: the queue only).
inline std::string sent_bytes(Client *c, int peer) {
  std::string data = peer >= 0 ? read_peer(peer) : std::string();
  char *p;
  int len;
  for (int i = 0; i < 100000 && queue_data_get(&c->c_sendq, &p, &len) == 0 && len > 0; i++) {
    data.append(p, static_cast<size_t>(len));
    queue_data_del(&c->c_sendq, len);
  }
  return data;
}

// The complete lines of data, without their CR LF.
inline Lines split_lines(const std::string &data) {
  Lines out;
  size_t pos = 0;
  for (size_t e; (e = data.find("\r\n", pos)) != std::string::npos; pos = e + 2)
    out.push_back(data.substr(pos, e - pos));
  return out;
}

// Lines joined with '\n' (for substring checks and failure messages).
inline std::string joined(const Lines &lines) {
  std::string s;
  for (auto &l : lines) s += l + "\n";
  return s;
}

// How many of the lines contain part.
inline int count_with(const Lines &lines, const std::string &part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
    return l.find(part) != std::string::npos;
  }));
}

// Whether a line contains part.
inline bool has(const Lines &lines, const std::string &part) {
  return count_with(lines, part) > 0;
}

} // namespace fixture
