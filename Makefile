# mailwarden: top-level commands. Run as root on Debian 12.
#   make test     install dependencies, build, run every test
#   make run      install dependencies, build, prepare /opt/mailwarden, run in the foreground
#   make install  install the binary, directories and default configuration

BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?=
CTEST_ARGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

APP_DIR := $(DESTDIR)/opt/mailwarden

.PHONY: all deps build test run install dirs bench clean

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
	install -d -m 0750 -o root -g root $(APP_DIR) $(APP_DIR)/logs $(APP_DIR)/app $(APP_DIR)/app/data
	@if [ ! -e $(APP_DIR)/app/data/daz_conf.json ]; then \
	  install -m 0640 -o root -g root packaging/daz_conf.json $(APP_DIR)/app/data/daz_conf.json; \
	  echo "installed default configuration $(APP_DIR)/app/data/daz_conf.json"; \
	fi

run: build dirs
	$(BUILD)/mailwarden

install: build dirs
	install -d $(DESTDIR)$(PREFIX)/sbin
	install -m 0755 $(BUILD)/mailwarden $(DESTDIR)$(PREFIX)/sbin/mailwarden

bench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build build-*
