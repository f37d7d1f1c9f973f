// A host that unloads a library linked with the client library, or ends,
// right after the library's last controller was destroyed inside a callback:
// the stop goes on in the library's own thread, which must neither crash nor
// be left behind.
#include <gtest/gtest.h>

#include <string>

#include "tests/fixtures/FakeService.h"
#include "tests/fixtures/RunCommand.h"

namespace {

using fixtures::FakeService;
using fixtures::Quote;

TEST(ClientUnloadTest, AHostMayUnloadOrEndRightAfterTheLastControllerWentInACallback) {
  for (const std::string mode : {"unload", "exit"}) {
    SCOPED_TRACE(mode);
    FakeService service;
    ASSERT_TRUE(service.ready());
    service.publishEvery(2);
    std::string ports = service.ports();
    ASSERT_NE(ports.find(','), std::string::npos);
    ports[ports.find(',')] = ' ';
    // Killed after 100 s, far beyond its run anywhere (seconds, under a
    // sanitizer too): a hang fails with its line, and the two runs together
    // end well inside the test's time-out (300 s).
    const fixtures::Outcome run = fixtures::RunCommand("timeout -s KILL 100 " + Quote(UNLOAD_HOST) + " " +
                                                       Quote(UNLOAD_LIBRARY) + " " + ports + " " + mode);
    EXPECT_NE(run.exitCode, 128 + 9) << "the host did not end within 100 s and was killed: " << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output;
  }
}

}  // namespace
