"""Whether an endpoint's page moves while its workers are due to write. A
dbstress whose workers have started writes at least once every write
period (--write-every), so its page changes; a page that stands still
longer than that is a process that is stuck, or something serving an old
copy of its page; and a process whose CPU time stands still that long is
no process at work. Fed one instance's snapshots in order, from the
watch's one thread."""


class Stillness:
    """One instance's page over its scrapes: how long it has stood still,
    and the longest stretch it stood still while workers were due to
    write."""

    def __init__(self, write_every):
        self.write_every = write_every
        self.values = self.changed_at = None
        self.cpu = self.cpu_changed_at = None
        self.told = self.cpu_told = False
        self.longest = 0.0  # seconds

    def add(self, snap):
        """Takes the next snapshot; returns the messages for the user."""
        messages = []
        if snap.values != self.values:
            if self.told:
                messages.append("its page changes again")
            self.values, self.changed_at, self.told = snap.values, snap.at, False
        cpu = snap.get("process_cpu_seconds_total")
        if cpu != self.cpu or self.cpu_changed_at is None:
            self.cpu, self.cpu_changed_at, self.cpu_told = cpu, snap.at, False
        workers = snap.get("dbstress_workers_started", 0.0)
        if workers <= 0:
            return messages
        still = snap.at - self.changed_at
        if still > self.write_every:
            self.longest = max(self.longest, still)
            if not self.told:
                self.told = True
                messages.append(
                    f"its page has not changed for {still:.0f} s while {workers:.0f} workers were due "
                    f"to write (each every {self.write_every:g} s): is the process stuck, or is "
                    f"something serving an old copy of its page?"
                )
        cpu_still = snap.at - self.cpu_changed_at
        if cpu is not None and cpu_still > self.write_every and not self.cpu_told and not self.told:
            self.cpu_told = True
            messages.append(
                f"its process's CPU time has stood still for {cpu_still:.0f} s while {workers:.0f} "
                f"workers were due to write: is it the process that writes?"
            )
        return messages
