// The reset between requests against a real server: a request that left a session open, with a
// transaction under way and the options changed, leaves the next request what a fresh process
// has: a new connection, on which the uncommitted row was never written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "../../unit/child_requests.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"
#include "velbrin/state.h"

namespace {

std::string dir;

void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

TEST(DbReset, OpenSessionIsClosedAndTheDatabaseStateIsFresh) {
  dir = make_scratch_site("dbreset");
  ASSERT_FALSE(dir.empty());
  const std::string login = "<@set> V_BASE vbtest\n<@set> V_USER vb\n<@set> V_PASSWD vbpass\n";
  write_file(dir + "/setup.x", login +
                                   "<@sqlexec> drop table if exists reset_t\n"
                                   "<@sqlexec> create table reset_t (a int) engine=InnoDB\n");
  write_file(dir + "/first.x", login +
                                   "<@sqlnames> uppercase\n<@sqltrap> OFF\n"
                                   "<@sqlexec> begin\n<@sqlexec> insert into reset_t values (1)\n");
  write_file(dir + "/second.x", login +
                                    "<@sql> select count(*) as n from reset_t\n[$(n)]\n<@end>\n"
                                    "<@sqlexec> no such statement\n");
  const std::string out = dir + "/out";
  run_requests_in_child("", dir + "/setup.x", out);
  std::string fresh = run_requests_in_child("", dir + "/second.x", out);
  ASSERT_NE(fresh.find("[0]"), std::string::npos) << fresh;
  EXPECT_EQ(run_requests_in_child(dir + "/first.x", dir + "/second.x", out, false), fresh);
  ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
