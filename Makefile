# mailwarden: top-level commands. Run as root on Debian 12.
#   make test     install dependencies, build, run every test
#   make run      install dependencies, build, prepare /opt/mailwarden, run in the foreground
#   make build    install the build dependencies, build
#   make install  install a built binary (make build first), its runtime libraries,
#                 directories, default configuration, systemd units (the service, and the
#                 Exim helper's socket, enabled at once), the generator that adds the
#                 connection hook's rights, logrotate snippet and manual page
#                 (PREFIX=/usr/local, DESTDIR= for staging)
#   make uninstall  remove what make install put outside /opt/mailwarden
#   make package  build the Debian package with debhelper (build-package/mailwarden_*.deb)
#   make dist     the portable binary (every library but glibc 2.28+ linked in) and, in
#                 dist/, its tarball (install.sh, uninstall.sh), .deb and .rpm
#   make demo     show the service at work on real Exim traffic in private namespaces
#
# Dependencies come in sets (scripts/install-deps): runtime, build, test, package. Only
# the targets that build or test pull compilers and test tools; make install pulls only
# the runtime libraries.

BUILD ?= build
JOBS ?= 2
# Parallel tests: the end-to-end tests run real services and time their waits, so more
# than two at once is left to whoever sets it (CI builds wider but tests at two).
CTEST_JOBS ?= $(JOBS)
CMAKE_FLAGS ?=
CTEST_ARGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
SBINDIR ?= $(PREFIX)/sbin
UNITDIR ?= $(PREFIX)/lib/systemd/system
LOGROTATEDIR ?= /etc/logrotate.d
MANDIR ?= $(PREFIX)/share/man
# The systemd generator that adds the connection hook's rights (direct_smtp_guard) to
# the unit: in a directory systemd searches (systemd.generator(7); Debian 12's searches
# /usr/local/lib/... and /lib/..., which is /usr/lib/... on merged /usr), else in /etc.
ifeq ($(PREFIX),/usr)
GENERATORDIR ?= /lib/systemd/system-generators
else ifeq ($(PREFIX),/usr/local)
GENERATORDIR ?= /usr/local/lib/systemd/system-generators
else
GENERATORDIR ?= /etc/systemd/system-generators
endif
PKGDIR ?= build-package

APP_DIR := $(DESTDIR)/opt/mailwarden
# Ownership can only be set by root; a staging install by another account skips it.
ROOT_OWNED := $(if $(filter 0,$(shell id -u)),-o root -g root)

.PHONY: all deps build test run install uninstall dirs package dist demo bench clean

all: build

# What building and testing need.
deps:
	scripts/install-deps build test

build:
	scripts/install-deps build
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

# Tests are asked for explicitly, so that a missing test library fails the build rather
# than leaving ctest with nothing to run.
test: deps
	cmake -S . -B $(BUILD) -DMW_BUILD_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j$(CTEST_JOBS) $(CTEST_ARGS)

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

# Installs what `make build` built, so that a mail server gets no compiler, no test tool
# and no MTA from it: only the runtime libraries are installed (unless staging).
install:
	@[ -x $(BUILD)/mailwarden ] || { echo "make install: $(BUILD)/mailwarden is not built: run 'make build' first" \
	  "(it installs the build dependencies), or install the Debian package ('make package')" >&2; exit 1; }
	@if [ -z "$(DESTDIR)" ]; then scripts/install-deps runtime; fi
	$(MAKE) --no-print-directory dirs
	install -d $(DESTDIR)$(SBINDIR) $(DESTDIR)$(UNITDIR) $(DESTDIR)$(LOGROTATEDIR) $(DESTDIR)$(MANDIR)/man8
	install -m 0755 $(BUILD)/mailwarden $(DESTDIR)$(SBINDIR)/mailwarden
	install -m 0644 packaging/mailwarden.8 $(DESTDIR)$(MANDIR)/man8/mailwarden.8
	sed 's|@SBINDIR@|$(SBINDIR)|g' packaging/mailwarden.service.in > $(BUILD)/mailwarden.service
	install -m 0644 $(BUILD)/mailwarden.service $(DESTDIR)$(UNITDIR)/mailwarden.service
	sed 's|@SBINDIR@|$(SBINDIR)|g' packaging/mailwarden-exim@.service.in > $(BUILD)/mailwarden-exim@.service
	install -m 0644 $(BUILD)/mailwarden-exim@.service $(DESTDIR)$(UNITDIR)/mailwarden-exim@.service
	install -m 0644 packaging/mailwarden-exim.socket $(DESTDIR)$(UNITDIR)/mailwarden-exim.socket
	install -m 0644 packaging/mailwarden.logrotate $(DESTDIR)$(LOGROTATEDIR)/mailwarden
	sed 's|@SBINDIR@|$(SBINDIR)|g' packaging/mailwarden-generator.in > $(BUILD)/mailwarden-generator
	install -D -m 0755 $(BUILD)/mailwarden-generator $(DESTDIR)$(GENERATORDIR)/mailwarden-generator
	@if [ -z "$(DESTDIR)" ] && [ -d /run/systemd/system ]; then systemctl daemon-reload && \
	  systemctl enable --now mailwarden-exim.socket; fi
	@echo "installed; review $(APP_DIR)/app/data/daz_conf.json, then: systemctl enable --now mailwarden"

# The configuration, the findings database and the service log under /opt/mailwarden
# stay: they are the administrator's records.
uninstall:
	@if [ -z "$(DESTDIR)" ] && [ -d /run/systemd/system ]; then \
	  systemctl disable --now mailwarden.service mailwarden-exim.socket 2>/dev/null || true; fi
	rm -f $(DESTDIR)$(SBINDIR)/mailwarden $(DESTDIR)$(UNITDIR)/mailwarden.service \
	  $(DESTDIR)$(UNITDIR)/mailwarden-exim.socket $(DESTDIR)$(UNITDIR)/mailwarden-exim@.service \
	  $(DESTDIR)$(LOGROTATEDIR)/mailwarden $(DESTDIR)$(MANDIR)/man8/mailwarden.8 \
	  $(DESTDIR)$(GENERATORDIR)/mailwarden-generator
	@if [ -z "$(DESTDIR)" ] && [ -d /run/systemd/system ]; then systemctl daemon-reload; fi

# The Debian package (debian/): dpkg-buildpackage on a copy of the source tree, so that
# the test builds' flags (sanitizers, -Werror) never reach it and the build leaves
# nothing in the work tree. The source package, the binary package, its -dbgsym package
# and the .changes file end up in $(PKGDIR)/.
package:
	scripts/install-deps build package
	rm -rf $(PKGDIR)
	mkdir -p $(PKGDIR)/mailwarden
	tar -c --exclude=./.git --exclude=./build --exclude='./build-*' --exclude=./$(PKGDIR) . | \
	  tar -x -C $(PKGDIR)/mailwarden
	cd $(PKGDIR)/mailwarden && DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" \
	  dpkg-buildpackage -us -uc
	@ls -1 $(PKGDIR)/*.deb $(PKGDIR)/*.changes

# The portable build and its artefacts (scripts/dist/make-dist): built against a Debian 11
# sysroot that scripts/dist/make-sysroot makes once and caches in /var/cache.
dist:
	scripts/install-deps build dist
	scripts/dist/make-dist $(JOBS)

# Builds only the service binary (not the tests), then runs the demo with it.
demo:
	scripts/install-deps build test
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS) --target mailwarden
	scripts/demo $(BUILD)

bench: deps
	cmake -S . -B $(BUILD) -DMW_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build build-* dist
