# The two commands: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
API_BASE_URL ?=
CMAKE_FLAGS ?= -DKELVOR_WERROR=ON
JOBS ?= $(shell nproc)

# The shell with WebKit automation allowed, for the desktop end-to-end tests
# only: a build folder and an interface build of its own (with the tests'
# page handle and pages, KELVOR_AUTOMATION), so the release shell never holds
# either, and the catalogue server at a fixed loopback address
# (e2e/desktop/harness/desktop.ts, API_PORT, must agree).
AUTOMATION_BUILD ?= $(BUILD)/automation
AUTOMATION_API_BASE_URL ?= http://127.0.0.1:3917

.PHONY: all bootstrap build interface cpp automation test run clean

all: build

bootstrap:
	scripts/bootstrap

interface:
	API_BASE_URL="$(API_BASE_URL)" npm run build

cpp:
	cmake -S . -B $(BUILD) -DAPI_BASE_URL="$(API_BASE_URL)" $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build: interface cpp

automation:
	cd interface && API_BASE_URL="$(AUTOMATION_API_BASE_URL)" KELVOR_AUTOMATION=1 npx vite build --logLevel warn \
	  --outDir "$(abspath $(AUTOMATION_BUILD))/interface-dist" --emptyOutDir
	cmake -S . -B $(AUTOMATION_BUILD) -DKELVOR_AUTOMATION=ON -DBUILD_TESTING=OFF \
	  -DAPI_BASE_URL="$(AUTOMATION_API_BASE_URL)" \
	  -DINTERFACE_DIST="$(abspath $(AUTOMATION_BUILD))/interface-dist" $(CMAKE_FLAGS)
	cmake --build $(AUTOMATION_BUILD) -j $(JOBS) --target kelvor-presenter

test: bootstrap
	$(MAKE) build
	$(MAKE) automation
	scripts/test-all

run: bootstrap
	$(MAKE) build
	scripts/run

clean:
	rm -rf $(BUILD) interface/dist
