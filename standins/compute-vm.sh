#!/bin/bash
# One stand-in VM of the compute stand-in: a real sshd with a fresh host key
# on ADDR:PORT, in a mount namespace of its own where temporary folders lie
# over /var/murvo/drives and /run/user, with the real podman serving its API
# at /run/user/<uid>/podman/podman.sock, so the bind mounts of containers it
# starts resolve inside the VM's folders.
#
#   compute-vm.sh ADDR PORT DIR
#
# DIR holds authorized_keys (written by the stand-in) and receives the host
# key, the VM's folders and host.log. An executable DIR/bin/id, when present,
# stands in for `id` on the VM; a file DIR/no-forwarding makes sshd refuse
# socket forwards. Runs as root; the process group ends the VM.
set -euo pipefail
addr="$1" port="$2" dir="$3"
mkdir -p "$dir/drives" "$dir/run-user" "$dir/bin" /run/sshd /var/murvo/drives
[ -f "$dir/host_key" ] || ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
exec unshare --mount --propagation private bash -c '
  set -euo pipefail
  dir="$1" addr="$2" port="$3"
  mount --bind "$dir/drives" /var/murvo/drives
  mount --bind "$dir/run-user" /run/user
  if [ -x "$dir/bin/id" ]; then mount --bind "$dir/bin/id" /usr/bin/id; fi
  # A fresh VM has none of the shell start-up files of this machine. bash
  # reads ~/.bashrc for every command that sshd runs, and the one here may
  # start a version manager, at a second of processor time a command.
  home="$(getent passwd 0 | cut -d: -f6)"
  if [ -n "$home" ] && [ -f "$home/.bashrc" ]; then mount --bind /dev/null "$home/.bashrc"; fi
  forwarding=yes
  if [ -f "$dir/no-forwarding" ]; then forwarding=no; fi
  uid=$(/usr/bin/id -u 2>/dev/null || echo 0)
  case "$uid" in *[!0-9]*|"") uid=0 ;; esac
  mkdir -p "/run/user/$uid/podman"
  podman system service --time=0 "unix:///run/user/$uid/podman/podman.sock" &
  exec /usr/sbin/sshd -D -e -f /dev/null \
    -o ListenAddress="$addr:$port" -o HostKey="$dir/host_key" \
    -o AuthorizedKeysFile="$dir/authorized_keys" -o PermitRootLogin=prohibit-password \
    -o StrictModes=no -o UsePAM=no -o PidFile=none -o PasswordAuthentication=no \
    -o KbdInteractiveAuthentication=no -o AllowTcpForwarding=yes -o AllowStreamLocalForwarding="$forwarding" \
    -o StreamLocalBindUnlink=yes -o MaxStartups=50 -o MaxSessions=50
' vm "$dir" "$addr" "$port"
