// InstanceFront: the stand-in service's logic reached the way a VEXA instance serves it, below "/api" of
// the instance's own address.
//
// The setup helper turns the instance address a user types into "https://<host>/api/v1/otlp/logs", so
// every service URL the helper and the agent then use starts with "/api". This front answers HTTPS on
// 127.0.0.1 with the test CA's server certificate, removes the "/api" prefix and hands the request to the
// ServiceCore; anything outside "/api" gets 404. It stops when destroyed or after its lifetime.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testing/service.h"
#include "testing/test_ca.h"

namespace vexa::e2e {

class InstanceFront {
 public:
  // Start writes the CA certificate to `dir` + "/instance-ca.pem" and listens on an ephemeral port.
  static std::unique_ptr<InstanceFront> Start(const std::string& dir, testing::ServiceOptions options = {},
                                              std::chrono::seconds lifetime = std::chrono::seconds(120)) {
    std::unique_ptr<InstanceFront> f(new InstanceFront(std::move(options)));
    auto ca = testing::TestCA::Make();
    if (!ca) return nullptr;
    f->ca_ = std::move(*ca);
    f->ca_file_ = dir + "/instance-ca.pem";
    if (!f->ca_->WriteCAFile(f->ca_file_)) return nullptr;
    f->server_ = std::make_unique<httplib::SSLServer>(f->ca_->server_cert(), f->ca_->server_key());
    if (!f->server_->is_valid()) return nullptr;
    testing::ServiceCore* core = &f->core_;
    auto handler = [core](const httplib::Request& req, httplib::Response& res) {
      constexpr std::string_view kPrefix = "/api/";
      if (req.path.compare(0, kPrefix.size(), kPrefix) != 0) {
        res.status = 404;
        return;
      }
      agentauth::HeaderList headers;
      for (const auto& [k, v] : req.headers) headers.Add(k, v);
      testing::Answer a = core->Handle(req.method, req.path.substr(kPrefix.size() - 1), headers, req.body);
      res.status = a.status;
      std::string type;
      for (const auto& [k, v] : a.headers) {
        if (k == "Content-Type") {
          type = v;
        } else {
          res.set_header(k, v);
        }
      }
      if (!type.empty()) {
        res.set_content(a.body, type.c_str());
      } else {
        res.body = a.body;
      }
    };
    f->server_->set_payload_max_length(4 << 20);
    f->server_->Get(".*", handler);
    f->server_->Post(".*", handler);
    f->port_ = f->server_->bind_to_any_port("127.0.0.1");
    if (f->port_ <= 0) return nullptr;
    InstanceFront* self = f.get();
    f->listener_ = std::thread([self] { self->server_->listen_after_bind(); });
    f->watchdog_ = std::thread([self, lifetime] {
      std::unique_lock<std::mutex> l(self->mu_);
      self->cv_.wait_for(l, lifetime, [self] { return self->stopping_; });
      l.unlock();
      self->server_->stop();
    });
    for (int i = 0; i < 500 && !f->server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return f;
  }

  ~InstanceFront() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    if (server_) server_->stop();
    if (listener_.joinable()) listener_.join();
  }

  testing::ServiceCore& core() { return core_; }
  // The instance address as a user would type it.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& CAFile() const { return ca_file_; }

 private:
  explicit InstanceFront(testing::ServiceOptions options) : core_(std::move(options)) {}

  testing::ServiceCore core_;
  std::unique_ptr<testing::TestCA> ca_;
  std::string ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread listener_;
  std::thread watchdog_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

}  // namespace vexa::e2e
