wrk.method = "POST"
wrk.body = '{"modelId":"bench-text","mode":"polish","text":"明天上午10点在三楼会议室开会，讨论第3季度的预算，预计持续90分钟。","audioDurationMs":0}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Origin"] = "tidewell://localhost"
