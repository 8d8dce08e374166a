# Runs the deployment generator alone: cmake -DZARVEK_DEPLOYMENT=file
# -DOUT=header -P generate.cmake. Fails (non-zero) exactly when configuring
# the project with that file would stop.
include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/ZarvekDeployment.cmake")
zarvek_generate_deployment("${ZARVEK_DEPLOYMENT}" "${OUT}")
