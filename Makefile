# Two entry points for a fresh Debian machine:
#   make run   installs what is missing, builds, and starts the box in ./box
#   make test  builds with AddressSanitizer/UBSan and runs every test
BUILD_DEBUG   ?= build/debug
BUILD_RELEASE ?= build/release
HOME_DIR      ?= $(CURDIR)/box
JOBS          ?= $(shell nproc)
PACKAGES = g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev libncurses-dev tmux python3 faketime fbb direwolf iproute2

.PHONY: deps build debug test run bench clean install deb

deps:
	@missing=""; for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -q $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_TESTS=OFF
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

debug: deps
	cmake -S . -B $(BUILD_DEBUG) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQB_SANITIZE=ON -DQB_WERROR=ON
	cmake --build $(BUILD_DEBUG) -j $(JOBS)

test: debug
	cd $(BUILD_DEBUG) && ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j $(JOBS) --output-on-failure

TELNET ?= 127.0.0.1:6300

run: build
	mkdir -p $(HOME_DIR)
	@[ -f $(HOME_DIR)/init.qxf ] || cp data/init.default $(HOME_DIR)/init.qxf
	$(BUILD_RELEASE)/quarbox --home $(HOME_DIR) --telnet $(TELNET) $(ARGS)

bench: build
	cmake -S . -B $(BUILD_RELEASE) -DQB_BENCH=ON
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target benchmarks
	$(BUILD_RELEASE)/benchmarks

clean:
	rm -rf build

# Install into PREFIX (DESTDIR for a staging root), from the release build.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD_RELEASE) --prefix $(PREFIX)

# A Debian package of the release build, in build/release.
deb: build
	cd $(BUILD_RELEASE) && cpack -G DEB
