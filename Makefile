# The project's commands. `make test` is the one CI runs: it installs what is missing, builds
# everything and runs every test, the sanitizer builds, the fuzzers and the benchmarks' short
# form included.

# make's own Entering/Leaving lines, from every build through cmake, say nothing here.
MAKEFLAGS += --no-print-directory
BUILD    ?= build
DEPS     ?= $(BUILD)/deps
JOBS     ?= $(shell nproc)
RUNDIR   ?= $(BUILD)/run
DEPS_ABS  = $(abspath $(DEPS))
comma    := ,
CMAKE_S   = cmake -S . -DDEPS_DIR=$(DEPS_ABS) -DWERROR=$(WERROR)
FUZZ_SECONDS ?= 60
# Our code builds without a warning; with a compiler newer than Debian 13's, WERROR=OFF lets
# its new warnings through.
WERROR   ?= ON

# $(call bootstrap,WHAT): the Debian packages and the dependency cache that WHAT needs:
# programs (corvane-control, corvane-spin), tools (the bridge and the emulator too) or all.
bootstrap = bash scripts/bootstrap.sh --for $(1) $(DEPS)
# A tree first configured to run the programs leaves out the tests, whose packages it lacks;
# make build puts them in.
TESTS_IF_NEW = $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DBUILD_TESTING=OFF)
# The skipped tests' reasons after a run (scripts/skip-reasons.sh).
SKIPS = bash scripts/skip-reasons.sh

# $(call configure,DIR,OPTIONS): cmake's configure into DIR, quiet when all is well. Its output
# goes to DIR/configure.log, shown whole when it fails; when it succeeds, its warnings and its
# notes on what is not built are shown.
configure = @echo "$(CMAKE_S) -B $(1) $(2) >$(1)/configure.log"; mkdir -p $(1); \
	$(CMAKE_S) -B $(1) $(2) >$(1)/configure.log 2>&1 || \
	    { cat $(1)/configure.log; echo "cmake's configure failed; its log is $(1)/configure.log"; exit 1; }; \
	awk '/^CMake (Deprecation )?Warning/ { on = 1 } on && /^[^ ]/ && !/^CMake/ { on = 0 } \
	    on || /^-- .*(not built|left out)/' $(1)/configure.log

.PHONY: all deps build test check quick check-tsan check-asan fuzz fuzz-long bench bench-short soak \
        run spin demo bridge screenshots picture firmware firmware-demo firmware-pictures deb check-deb \
        fresh-test vm-test

all: build

deps:
	$(call bootstrap,all)

build: deps
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON)
	cmake --build $(BUILD) -j $(JOBS)

# $(call build_only,WHAT,TARGETS): the packages WHAT needs, then only TARGETS built.
define build_only
$(call bootstrap,$(1))
$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo $(TESTS_IF_NEW))
cmake --build $(BUILD) -j $(JOBS) --target $(2)
endef

test: firmware check check-tsan check-asan fuzz bench-short check-deb

check: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS); status=$$?; \
	    $(SKIPS) $(BUILD)/Testing/Temporary/LastTest.log; exit $$status

# The quick lane while working: the build and every test, without the sanitizer builds, the
# fuzzers, the benchmarks or the package.
quick: check

# The Debian package, corvane_<version>_<arch>.deb in $(BUILD), and its tests (lintian included).
deb: build
	cmake --build $(BUILD) --target deb

check-deb: deb
	$(SKIPS) --run $(BUILD)/packaging/package_test.log $(BUILD)/packaging/package_test

# make test on a fresh minimal Debian 12 and 13, as root and as a user (as root: debootstrap, chroot).
fresh-test:
	bash scripts/fresh-test.sh $(BUILD)/fresh

# The package on a real kernel's USB serial driver, udev and logind: a Debian 12 guest in qemu
# (TCG, minutes; not part of make test). Building the guest the first time needs root.
vm-test: deb
	bash scripts/vm-test.sh $(BUILD)

# The threaded tests under ThreadSanitizer; the codec and serial tests under AddressSanitizer
# and UndefinedBehaviorSanitizer.
check-tsan: deps
	$(call configure,$(BUILD)-tsan,-DSANITIZE=thread -DCMAKE_BUILD_TYPE=Debug)
	cmake --build $(BUILD)-tsan -j $(JOBS) --target thread_test
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(SKIPS) --run $(BUILD)-tsan/thread_test.log \
	    $(BUILD)-tsan/tests/thread_test

check-asan: deps
	$(call configure,$(BUILD)-asan,-DSANITIZE=address$(comma)undefined -DCMAKE_BUILD_TYPE=Debug)
	cmake --build $(BUILD)-asan -j $(JOBS) --target codec_test serial_test
	UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" $(SKIPS) --run $(BUILD)-asan/codec_test.log $(BUILD)-asan/tests/codec_test
	UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" $(SKIPS) --run $(BUILD)-asan/serial_test.log $(BUILD)-asan/tests/serial_test

fuzz: deps
	WERROR=$(WERROR) DEPS=$(DEPS_ABS) FUZZ_BUILD=$(abspath $(BUILD))-fuzz bash fuzz/fuzz.sh $(FUZZ_SECONDS)

fuzz-long: deps
	WERROR=$(WERROR) DEPS=$(DEPS_ABS) FUZZ_BUILD=$(abspath $(BUILD))-fuzz bash fuzz/fuzz.sh 3600

bench: build
	bash bench/bench.sh full

bench-short: build
	bash bench/bench.sh short

soak: build
	bash bench/bench.sh soak

# The programs read the picture from, and write imgui.ini into, their working directory.
$(RUNDIR):
	mkdir -p $(RUNDIR)

# These build only what they run, with only the packages that needs.
run: $(RUNDIR)
	$(call build_only,programs,corvane-control)
	cp assets/zozuvivuzura.png $(RUNDIR)/
	cd $(RUNDIR) && $(abspath $(BUILD))/corvane-control

spin: $(RUNDIR)
	$(call build_only,programs,corvane-spin)
	cp assets/zozuvivuzura.png $(RUNDIR)/
	cd $(RUNDIR) && $(abspath $(BUILD))/corvane-spin

# Builds only the two programs it runs and says only what a user needs: the bootstrap's
# progress, then the window. The configure and build output goes to a log, shown on failure.
DEMO_LOG = $(BUILD)/demo-build.log
demo:
	@$(call bootstrap,tools)
	@mkdir -p $(BUILD) $(RUNDIR)
	@echo "make demo: building corvane-control and the board emulator (log: $(DEMO_LOG))"
	@{ $(CMAKE_S) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(TESTS_IF_NEW) && \
	   cmake --build $(BUILD) -j $(JOBS) --target corvane-control board_emulator; } >$(DEMO_LOG) 2>&1 || \
	   { cat $(DEMO_LOG); echo "make demo: the build failed; its log is $(DEMO_LOG)"; exit 1; }
	@cp assets/zozuvivuzura.png $(RUNDIR)/
	@cd $(RUNDIR) && $(abspath $(BUILD))/tools/board_emulator -- $(abspath $(BUILD))/corvane-control

# corvane-control through corvane-bridge with a real board at any name: make bridge ARGS="--device /dev/ttyUSB0"
bridge: $(RUNDIR)
	$(call build_only,tools,corvane-bridge corvane-control)
	cp assets/zozuvivuzura.png $(RUNDIR)/
	cd $(RUNDIR) && $(abspath $(BUILD))/tools/corvane-bridge $(ARGS)

screenshots: build
	$(BUILD)/tests/make_screenshots docs

# Regenerates assets/zozuvivuzura.png from assets/make_picture.cpp.
picture: build
	$(BUILD)/assets/make_picture assets/zozuvivuzura.png

# The Uno sketches (built by the build, with arduino-mk and avr-gcc; the build lists them in
# firmware/sketches.txt), their flash and RAM use.
firmware: build
	@while read s elf; do \
	    avr-size --format=avr --mcu=atmega328p $$elf | awk -v s=$$s '/^Program:/ {f = $$2} \
	        /^Data:/ {r = $$2} END {printf "%s: flash %d of 32256 bytes, RAM %d of 2048 bytes" \
	        " (static data; the stack comes on top)\n", s, f, r}'; done <$(BUILD)/firmware/sketches.txt

# corvane-control against a sketch on the simulated Uno: make firmware-demo SENSOR=mpu6050
SENSOR ?= bno055
firmware-demo: build $(RUNDIR)
	cp assets/zozuvivuzura.png $(RUNDIR)/
	cd $(RUNDIR) && $(abspath $(BUILD))/firmware/firmware_sim --sensor $(SENSOR)

# The firmware section's pictures: docs/axes.png and docs/firmware.png
firmware-pictures: build
	$(BUILD)/firmware/make_firmware_pictures docs
