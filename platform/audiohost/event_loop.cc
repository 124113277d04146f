// The daemon's one thread: waits on the stop descriptor, the drivers' wake-ups, the listening
// socket, every client and the clocks' next cycle, and never blocks on a client. A client that
// stops reading is dropped once its backlog passes a bound.

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "audiohost/server.h"
#include "plugin/HostTime.h"

namespace audiohost {

namespace {

// A client that stops reading may hold this much of our output before we give up on it.
constexpr size_t kMaxBacklog = 16u << 20;
constexpr size_t kMaxClients = 256;

int64_t monotonicNanos() { return int64_t(AudioGetCurrentHostTime()); }

}  // namespace

void Server::run(int stopFd) {
  std::vector<pollfd> fds;
  std::vector<uint32_t> order;
  for (;;) {
    int64_t now = monotonicNanos();
    int64_t next = nextCycleStart(now);
    timespec timeout{};
    timespec* timeoutp = nullptr;
    if (next >= 0) {
      int64_t wait = std::max<int64_t>(0, next - now);
      timeout.tv_sec = wait / 1000000000;
      timeout.tv_nsec = wait % 1000000000;
      timeoutp = &timeout;
    }
    fds.clear();
    order.clear();
    fds.push_back({stopFd, POLLIN, 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& [id, c] : conns_) {
      short events = POLLIN;
      if (c->outOffset < c->out.size()) events |= POLLOUT;
      fds.push_back({c->fd, events, 0});
      order.push_back(id);
    }
    int n = ppoll(fds.data(), fds.size(), timeoutp, nullptr);
    if (n < 0 && errno != EINTR) {
      perror("audiohostd: poll");
      return;
    }
    if (n > 0) {
      if (fds[0].revents) return;
      if (fds[1].revents) takeDriverNotices();
      if (fds[2].revents & POLLIN) accept();
      for (size_t i = 0; i < order.size(); ++i) {
        auto it = conns_.find(order[i]);
        if (it == conns_.end()) continue;
        Conn& c = *it->second;
        short re = fds[3 + i].revents;
        if (c.dead || !re) continue;
        if (re & POLLOUT) flush(c);
        if (re & (POLLIN | POLLHUP | POLLERR)) receive(c);
      }
    }
    runDueCycles(monotonicNanos());
    sweep();
  }
}

void Server::accept() {
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  if (conns_.size() >= kMaxClients) {
    close(fd);
    return;
  }
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  c->id = nextConnID_++;
  conns_[c->id] = std::move(c);
}

// Reads what the client sent and answers every whole request in it.
void Server::receive(Conn& c) {
  char buffer[65536];
  ssize_t got = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
    drop(c, "left");
    return;
  }
  if (got < 0) return;
  c.decoder.feed(buffer, size_t(got));
  Message m;
  for (;;) {
    Decoder::Result r = c.decoder.next(m);
    if (r == Decoder::kNeedMore) break;
    if (r == Decoder::kBad) {
      drop(c, "sent a malformed message");
      break;
    }
    handle(c, m);
    if (c.dead) break;
  }
}

void Server::send(Conn& conn, const std::string& frame) {
  if (conn.dead) return;
  conn.out += frame;
  if (!holdSends_) flush(conn);
}

void Server::flush(Conn& conn) {
  while (!conn.dead && conn.outOffset < conn.out.size()) {
    ssize_t n = ::send(conn.fd, conn.out.data() + conn.outOffset, conn.out.size() - conn.outOffset,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      conn.outOffset += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    drop(conn, "connection lost");
    return;
  }
  if (conn.outOffset == conn.out.size()) {
    conn.out.clear();
    conn.outOffset = 0;
  } else if (conn.out.size() - conn.outOffset > kMaxBacklog) {
    drop(conn, "stopped reading");
  }
}

void Server::drop(Conn& conn, const char* why) {
  // What the client owned goes in sweep(), so that a drop in the middle of a loop over
  // queues or procedures never pulls them from under it.
  if (conn.dead) return;
  conn.dead = true;
  fprintf(stderr, "audiohostd: client %u (pid %d) %s%s\n", conn.id, conn.pid,
          strcmp(why, "left") == 0 ? "" : "dropped: ", why);
}

void Server::sweep() {
  bool any = false;
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (!it->second->dead) {
      ++it;
      continue;
    }
    uint32_t id = it->first;
    std::erase_if(procs_, [id](const auto& p) { return p.second.owner == id; });
    std::erase_if(queues_, [id](const auto& q) { return q.second->owner == id; });
    close(it->second->fd);
    it = conns_.erase(it);
    any = true;
  }
  if (any) updateIO();
}

}  // namespace audiohost
