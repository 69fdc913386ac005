# mailwarden: top-level commands. Run as root on Debian 12.
#   make test     install dependencies, build, run every test
#   make run      install dependencies, build, prepare /opt/mailwarden, run in the foreground
#   make install  install the binary, directories, default configuration, systemd unit
#                 and logrotate snippet (PREFIX=/usr/local, DESTDIR= for staging)
#   make uninstall  remove what make install put outside /opt/mailwarden
#   make package  build the Debian package (build/mailwarden_*.deb) with CPack
#   make demo     show the service at work on real Exim traffic in private namespaces

BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?=
CTEST_ARGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
SBINDIR ?= $(PREFIX)/sbin
UNITDIR ?= $(PREFIX)/lib/systemd/system
LOGROTATEDIR ?= /etc/logrotate.d

APP_DIR := $(DESTDIR)/opt/mailwarden
# Ownership can only be set by root; a staging install by another account skips it.
ROOT_OWNED := $(if $(filter 0,$(shell id -u)),-o root -g root)

.PHONY: all deps build test run install uninstall dirs package demo bench clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) $(CTEST_ARGS)

# The service's directories are root-owned and closed to other accounts: they hold
# other customers' mail metadata. An existing configuration is never overwritten.
dirs:
	install -d -m 0750 $(ROOT_OWNED) $(APP_DIR) $(APP_DIR)/logs $(APP_DIR)/app $(APP_DIR)/app/data
	@if [ ! -e $(APP_DIR)/app/data/daz_conf.json ]; then \
	  install -m 0640 $(ROOT_OWNED) packaging/daz_conf.json $(APP_DIR)/app/data/daz_conf.json; \
	  echo "installed default configuration $(APP_DIR)/app/data/daz_conf.json"; \
	fi

run: build dirs
	$(BUILD)/mailwarden

install: build dirs
	install -d $(DESTDIR)$(SBINDIR) $(DESTDIR)$(UNITDIR) $(DESTDIR)$(LOGROTATEDIR)
	install -m 0755 $(BUILD)/mailwarden $(DESTDIR)$(SBINDIR)/mailwarden
	sed 's|@SBINDIR@|$(SBINDIR)|g' packaging/mailwarden.service.in > $(BUILD)/mailwarden.service
	install -m 0644 $(BUILD)/mailwarden.service $(DESTDIR)$(UNITDIR)/mailwarden.service
	install -m 0644 packaging/mailwarden.logrotate $(DESTDIR)$(LOGROTATEDIR)/mailwarden
	@if [ -z "$(DESTDIR)" ] && [ -d /run/systemd/system ]; then systemctl daemon-reload; fi
	@echo "installed; review $(APP_DIR)/app/data/daz_conf.json, then: systemctl enable --now mailwarden"

# The configuration, the findings database and the service log under /opt/mailwarden
# stay: they are the administrator's records.
uninstall:
	@if [ -z "$(DESTDIR)" ] && [ -d /run/systemd/system ]; then \
	  systemctl disable --now mailwarden.service 2>/dev/null || true; fi
	rm -f $(DESTDIR)$(SBINDIR)/mailwarden $(DESTDIR)$(UNITDIR)/mailwarden.service \
	  $(DESTDIR)$(LOGROTATEDIR)/mailwarden
	@if [ -z "$(DESTDIR)" ] && [ -d /run/systemd/system ]; then systemctl daemon-reload; fi

# The Debian package is built from a release build of its own, so that the test builds'
# flags (sanitizers, -Werror) never reach it.
package: deps
	cmake -S . -B $(BUILD)-package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_BUILD_TESTS=OFF -DMW_BUILD_BENCH=OFF
	cmake --build $(BUILD)-package -j$(JOBS)
	cd $(BUILD)-package && cpack -G DEB
	@ls -1 $(BUILD)-package/mailwarden_*.deb

# Builds only the service binary (not the tests), then runs the demo with it.
demo: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS) --target mailwarden
	scripts/demo $(BUILD)

bench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build build-*
