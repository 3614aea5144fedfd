# The project's commands. `make test` is the one CI runs; it installs and builds everything it needs.
BUILD   ?= build
DEPS    ?= $(BUILD)/deps
JOBS    ?= $(shell nproc)
RUNDIR  ?= $(BUILD)/run
CMAKE_FLAGS = -DDEPS_DIR=$(abspath $(DEPS)) -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build test run spin demo screenshots picture

all: build

deps:
	bash tools/bootstrap.sh $(DEPS)

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The programs read the picture from, and write imgui.ini into, their working directory.
$(RUNDIR):
	mkdir -p $(RUNDIR)

run: build $(RUNDIR)
	cp assets/zozuvivuzura.png $(RUNDIR)/
	cd $(RUNDIR) && $(abspath $(BUILD))/corvane-control

spin: build $(RUNDIR)
	cp assets/zozuvivuzura.png $(RUNDIR)/
	cd $(RUNDIR) && $(abspath $(BUILD))/corvane-spin

# Regenerates assets/zozuvivuzura.png from tools/make_picture.cpp.
picture: build
	$(BUILD)/tools/make_picture assets/zozuvivuzura.png
