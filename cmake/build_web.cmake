# Runs the page build: installs the locked packages when they are missing or
# older than the lock file, then builds the pages into OUT_DIR.
#   cmake -DWEB_DIR=... -DOUT_DIR=... -DNODE=... -DNPM=... -DSTAMP=... -P build_web.cmake

# Build folders share web/node_modules; one installs at a time.
file(LOCK "${WEB_DIR}/.build.lock" GUARD PROCESS TIMEOUT 900)

set(installed "${WEB_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${WEB_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
  message(STATUS "Installing the page build's packages (npm ci)")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB_DIR}")
  endif()
endif()

execute_process(COMMAND "${NODE}" node_modules/vite/bin/vite.js build
    --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the page build failed")
endif()
file(TOUCH "${STAMP}")
