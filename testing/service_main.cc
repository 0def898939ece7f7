// vexa-test-service: runs the stand-in VEXA service on 127.0.0.1 for local trials of the agent and the
// setup helper. It prints the endpoint, the CA file to trust and a fresh enrolment code, then serves
// until interrupted or until its lifetime (600 seconds unless given in seconds as the first argument)
// is over.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/context.h"
#include "testing/service.h"

int main(int argc, char** argv) {
  long seconds = 600;
  if (argc > 1) {
    char* end = nullptr;
    seconds = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || seconds <= 0) {
      std::fprintf(stderr, "usage: vexa-test-service [lifetime-seconds]\n");
      return 2;
    }
  }
  char dir_template[] = "/tmp/vexa-test-service-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    std::perror("vexa-test-service: mkdtemp");
    return 1;
  }
  vexa::testing::ServiceOptions options;
  options.lifetime = std::chrono::seconds(seconds);
  auto service = vexa::testing::Service::Start(dir_template, options);
  if (!service) {
    std::fprintf(stderr, "vexa-test-service: %s\n", service.error().message().c_str());
    return 1;
  }
  std::printf("endpoint: %s\n", (*service)->Endpoint().c_str());
  std::printf("ca: %s\n", (*service)->CAFile().c_str());
  std::printf("code: %s\n", (*service)->core().IssueCode().c_str());
  std::printf("bootstrap: %s\n", (*service)->core().IssueBootstrapKey().c_str());
  std::fflush(stdout);
  vexa::base::Context ctx = vexa::base::InterruptContext();
  (void)ctx.Sleep(std::chrono::seconds(seconds));
  (*service)->Stop();
  std::remove((*service)->CAFile().c_str());
  ::rmdir(dir_template);
  return 0;
}
