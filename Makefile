# Two commands do everything on a fresh Debian 12 machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
# Warnings stop this build (the one `make test` and CI use); a developer's own cmake build only shows them.
WERROR ?= ON
# A machine whose own Node the page's build tools refuse gets a private one there (scripts/setup-node.sh).
export PATH := $(CURDIR)/.tools/node/bin:$(PATH)

.PHONY: all setup lint-setup page configure native programs build run test test-native test-page test-screens test-e2e lint bench clean

all: build

setup:
	@bash scripts/setup.sh

page: setup
	npm run build

# One build serves `make run` and `make test`: its test hooks act only when a test asks for
# them (`--automation`, PELMORA_TEST_TELEGRAM_API), so the window `make run` opens behaves as a
# release would. A release build leaves PELMORA_TEST_HOOKS off.
configure: page
	cmake -S native -B $(BUILD) -G Ninja -DPELMORA_DIST=$(CURDIR)/dist -DPELMORA_INJECTED=$(CURDIR)/dist-injected -DPELMORA_TEST_HOOKS=ON -DPELMORA_WERROR=$(WERROR)

# Everything: the two programs, the test programs and the benchmark drivers.
native: configure
	ninja -C $(BUILD) -j $(JOBS)

# Only what the window needs, so `make run` on a fresh clone does not wait for the test programs.
programs: configure
	ninja -C $(BUILD) -j $(JOBS) pelmora-gui pelmora

build: native

run: programs
	bash scripts/run-gui.sh $(BUILD)/pelmora-gui

# Every section of scripts/run-tests.sh (lint and format checks first), or one: the native
# suites, the page's logic, the screens, the end-to-end tests.
test: build lint-setup
	bash scripts/run-tests.sh $(BUILD)

test-native: build
	bash scripts/run-tests.sh $(BUILD) native

test-page: setup
	bash scripts/run-tests.sh $(BUILD) page

test-screens: build
	bash scripts/run-tests.sh $(BUILD) screens

test-e2e: build
	bash scripts/run-tests.sh $(BUILD) e2e

# The linters have their own npm folder (tools/lint/package.json says why).
lint-setup: setup
	@if [ ! -f tools/lint/node_modules/.pelmora-lock ] || ! cmp -s tools/lint/package-lock.json tools/lint/node_modules/.pelmora-lock; then \
	  echo "setup: installing the linters"; \
	  npm ci --prefix tools/lint --no-audit --no-fund --loglevel=error && \
	  cp tools/lint/package-lock.json tools/lint/node_modules/.pelmora-lock; \
	fi

lint: lint-setup
	bash scripts/run-tests.sh $(BUILD) lint

# Every benchmark runs even when one misses its target or fails, so one run prints every
# figure; the run fails at the end, naming those that did.
bench: build
	@failed=""; for b in bench/*.sh; do echo "== $$b"; bash $$b || failed="$$failed $$b"; done; \
	if [ -n "$$failed" ]; then echo "== failed or missed:$$failed"; exit 1; fi

clean:
	rm -rf $(BUILD) dist dist-injected
