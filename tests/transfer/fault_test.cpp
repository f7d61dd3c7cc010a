// Real faults injected into fernsift-cli jobs: libfiu, strace and a small tmpfs.
