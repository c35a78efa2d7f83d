// The exit codes a headless job hands to cli_exit. `usage` (2) is the console launcher's own
// answer to a bad command line; the page never returns it.
export const JobExitCode = {
  ok: 0,
  error: 1,
  usage: 2,
  limit: 3,
  needsHuman: 4,
  rejected: 5,
  timeout: 6,
} as const;

export type JobExitCodeValue = (typeof JobExitCode)[keyof typeof JobExitCode];
