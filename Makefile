# Two commands do everything on a fresh Debian 12 machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup page native build run test test-native test-page test-e2e bench clean

all: build

setup:
	@bash scripts/setup.sh

page: setup
	npm run build

# One build serves `make run` and `make test`: its test hooks act only when a test asks for
# them (`--automation`, PELMORA_TEST_TELEGRAM_API), so the window `make run` opens behaves as a
# release would. A release build leaves PELMORA_TEST_HOOKS off.
native: page
	cmake -S native -B $(BUILD) -G Ninja -DPELMORA_DIST=$(CURDIR)/dist -DPELMORA_TEST_HOOKS=ON
	ninja -C $(BUILD) -j $(JOBS)

build: native

run: build
	bash scripts/run-gui.sh $(BUILD)/pelmora-gui

test: build
	bash scripts/run-tests.sh $(BUILD)

bench: build
	@for b in bench/*.sh; do echo "== $$b"; bash $$b || exit 1; done

clean:
	rm -rf $(BUILD) dist
