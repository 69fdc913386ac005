# The portable artefacts' install steps, shared word for word by the .deb's maintainer
# scripts, the .rpm's scriptlets and the tarball's install.sh / uninstall.sh (each is made
# by scripts/dist/make-dist from this file and one call). They do what the native
# package's debhelper snippets do, with systemctl alone (the portable .deb depends on
# libc6 only, so deb-systemd-helper may be missing):
#   - the service is installed disabled; the Exim helper's socket is enabled and, under
#     a running systemd, started;
#   - an upgrade keeps the configuration, the findings and the log position, and
#     restarts the service when it is enabled;
#   - removal stops and disables both units; purge deletes the configuration; the
#     findings and the service log stay (delete /opt/mailwarden by hand).
# POSIX sh: dpkg and rpm run these with /bin/sh.

mw_systemd_running() { [ -d /run/systemd/system ] && command -v systemctl > /dev/null 2>&1; }

# $1: "install" (first) or "upgrade".
mw_post_install() {
  install -d -m 0750 -o root -g root /opt/mailwarden /opt/mailwarden/logs \
    /opt/mailwarden/app /opt/mailwarden/app/data
  if [ ! -e /opt/mailwarden/app/data/daz_conf.json ]; then
    install -m 0640 -o root -g root /usr/share/mailwarden/daz_conf.json \
      /opt/mailwarden/app/data/daz_conf.json
  fi
  if command -v systemctl > /dev/null 2>&1; then
    if [ "$1" = install ]; then
      systemctl enable mailwarden-exim.socket > /dev/null 2>&1 || true
    fi
  fi
  if mw_systemd_running; then
    systemctl daemon-reload || true
    systemctl restart mailwarden-exim.socket || true
    if [ "$1" = upgrade ] && systemctl -q is-enabled mailwarden.service 2> /dev/null; then
      systemctl restart mailwarden.service || true
    fi
  fi
}

# Before the files go (not on upgrade).
mw_pre_remove() {
  if mw_systemd_running; then
    systemctl stop mailwarden.service mailwarden-exim.socket 'mailwarden-exim@*.service' || true
  fi
  if command -v systemctl > /dev/null 2>&1; then
    systemctl disable mailwarden.service mailwarden-exim.socket > /dev/null 2>&1 || true
  fi
}

# After the files went (not on upgrade).
mw_post_remove() {
  if mw_systemd_running; then systemctl daemon-reload || true; fi
}

mw_purge() {
  rm -f /opt/mailwarden/app/data/daz_conf.json
}
