/* The floor under `vexa-posture -command report` on a machine without the macOS tools: a program that
 * does nothing but what the report cannot avoid here, which is starting the console-user query
 * (/usr/bin/stat -f %u /dev/console) with its output on a pipe, reading it, waiting for it and printing
 * a line. bench/report_bench.sh measures it beside the agent, so the figures show how much of the
 * report's time is the agent's own and how much is starting processes on this machine. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
  char* const argv[] = {"/usr/bin/stat", "-f", "%u", "/dev/console", NULL};
  char* const envp[] = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", NULL};
  int p[2];
  if (pipe(p) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, NULL, argv, envp) != 0) return 1;
  close(p[1]);
  char buf[4096];
  while (read(p[0], buf, sizeof buf) > 0) {
  }
  int status;
  waitpid(pid, &status, 0);
  puts("{\"observations\": []}");
  return 0;
}
