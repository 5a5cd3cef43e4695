"""Minimal reference service for the sidecar benchmark: the same two routes, nothing more.

GET /health answers a fixed body; POST /v1/access-tokens/request validates a two-field body with
undeclared keys forbidden and answers the same 503 envelope the sidecar gives without a desktop.
"""
from typing import Optional

from fastapi import FastAPI
from fastapi.responses import JSONResponse
from pydantic import BaseModel

app = FastAPI()


class TokenWrite(BaseModel):
    name: str
    expiresAt: Optional[str] = None

    class Config:
        extra = "forbid"
        anystr_strip_whitespace = True
        min_anystr_length = 0


@app.get("/health")
async def health():
    return {"ok": True, "name": "tidewell-ai-api"}


@app.post("/v1/access-tokens/request")
async def request_token(body: TokenWrite):
    return JSONResponse(
        status_code=503,
        content={
            "error": {
                "code": "PRIVATE_SERVICE_UNAVAILABLE",
                "message": "桌面业务服务尚未就绪。",
                "requestId": "reference",
                "retryable": True,
            }
        },
    )
