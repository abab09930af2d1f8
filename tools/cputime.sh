# Sourced by the long-running scripts to measure what a step cost.
#
# cpu_ticks PID: processor time (user and system, in clock ticks) of process
# PID and of the children it has waited for. Read before and after a step, the
# difference is what the step cost, however much else loads the machine;
# divide by tick_hz for seconds.
cpu_ticks() {
  local stat
  stat=$(</proc/"$1"/stat)
  # The fields after the command name: utime is the 12th, cutime and cstime the 14th and 15th.
  read -r -a stat <<<"${stat##*) }"
  echo $((stat[11] + stat[12] + stat[13] + stat[14]))
}
tick_hz=$(getconf CLK_TCK)
