wrk.method = "POST"
wrk.body = '{"name":"bench","expiresAt":null}'
wrk.headers["Content-Type"] = "application/json"
