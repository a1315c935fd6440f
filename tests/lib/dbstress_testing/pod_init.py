"""dbstress in a podman container of the Job's pods (pods.py), whose first
process is the init that runs it (catatonit, see the Dockerfile): its pid
once the entry script has exec'd it."""

from dbstress_testing.waiting import wait_until
from dbstress_testing.procfs import program_of


def dbstress_pid(podman, ctr, timeout=60):
    def ready():
        info = podman.container(ctr)
        pid = info["State"]["Pid"]
        if info["State"]["Status"] != "running" or not pid:
            return None
        return program_of(pid, "dbstress")

    return wait_until(ready, timeout, f"dbstress running in {ctr}")
