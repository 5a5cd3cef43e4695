"""Minimal reference service for the sidecar benchmark: the same two routes, nothing more.

GET /health answers a fixed body; POST /v1/access-tokens/request validates a two-field body with
undeclared keys forbidden and answers the same 503 envelope the sidecar gives without a desktop;
POST /v1/text/process builds the same prompts, calls the model endpoint named by
REFERENCE_MODEL_BASE_URL through one pooled httpx client, strips leaked labels and runs the same
fidelity check.
"""
import math
import os
import re
import time
from typing import List, Literal, Optional

import httpx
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


SYSTEM_HEAD = "你是中文文本保真处理助手。"
POLISH_RULE = (
    "你正在润色用户已经写好的文本，目标是保真润色。只改善标点、错别字、语序和表达流畅度。"
    "必须完整保留原文中的事实、对象、动作、时间、地点、数字、数量、版本、否定、条件、因果、转折、限制和强调。"
    "禁止总结、概括、扩写、脑补、删减关键信息或改变原意。如果无法确认用户意图，宁可保留原句。"
)
DICTATE_RULE = (
    "你正在处理语音转文字后的口述原文，目标是保真整理。只修正明显错别字、标点、断句和轻微口语连接，让文字更易读。"
    "必须完整保留原文中的事实、对象、动作、时间、地点、数字、数量、版本、否定、条件、因果、转折、限制和强调。"
    "禁止总结、概括、扩写、脑补、删减关键信息、改变立场或把不确定内容改成确定表达。如果某句话不够通顺但含义不明确，宁可保留原句。"
)
SYSTEM_TAIL = (
    "输出前逐项自查：是否遗漏数字、否定、条件、因果、转折或关键对象；如有遗漏，必须恢复。"
    "只输出最终文本，不解释处理过程；禁止输出原文、词典、当前输入应用、风格要求等参考标签。"
)
PREFIXES = ("词典：", "上下文应用：", "风格要求：")
TOKEN = re.compile(r"\d+(?:[.,:/-]\d+)*(?:%|％|ms|s|秒|分钟|小时|天|元|块|万|亿|GB|MB|KB)?", re.IGNORECASE)
BASE_URL = os.environ.get("REFERENCE_MODEL_BASE_URL", "http://127.0.0.1:9/v1")
client = httpx.AsyncClient(
    timeout=httpx.Timeout(30.0),
    limits=httpx.Limits(max_connections=8, max_keepalive_connections=8),
    follow_redirects=False,
)


class TextProcess(BaseModel):
    modelId: str
    mode: Literal["dictate", "polish"]
    text: str
    audioDurationMs: int
    dictionary: List[str] = []
    contextApp: str = ""
    styleInstruction: str = ""
    processingTimeoutMs: Optional[int] = None

    class Config:
        extra = "forbid"
        anystr_strip_whitespace = True


def strip_leak(text: str) -> str:
    kept = []
    for line in text.splitlines():
        t = line.strip()
        prefix = next((p for p in PREFIXES if t.startswith(p)), None)
        if prefix is None:
            kept.append(line)
            continue
        rest = t[len(prefix):].strip()
        if " " in rest:
            after = rest.split(" ", 1)[1].strip()
            if after:
                kept.append(after)
    return "\n".join(kept).strip()


def should_fall_back(source: str, result: str) -> bool:
    source, result = source.strip(), result.strip()
    if not result:
        return True
    wanted = set(TOKEN.findall(source))
    if wanted and not wanted <= set(TOKEN.findall(result)):
        return True
    if len(source) < 30:
        return False
    return len(result) < math.floor(len(source) * 0.55)


@app.post("/v1/text/process")
async def process_text(body: TextProcess):
    source = body.text.strip()
    lines = ["原文：" + source]
    if body.dictionary:
        lines.append("词典：" + "、".join(body.dictionary))
    if body.contextApp.strip():
        lines.append("当前输入应用仅供语境参考，禁止输出：" + body.contextApp.strip())
    if body.styleInstruction.strip():
        lines.append("风格要求：" + body.styleInstruction.strip())
    rule = DICTATE_RULE if body.mode == "dictate" else POLISH_RULE
    payload = {
        "model": "bench-model",
        "messages": [
            {"role": "system", "content": SYSTEM_HEAD + rule + SYSTEM_TAIL},
            {"role": "user", "content": "\n".join(lines)},
        ],
        "temperature": 0.1,
        "max_completion_tokens": min(4096, max(256, 3 * len(source))),
    }
    started = time.perf_counter()
    response = await client.post(
        BASE_URL + "/chat/completions", json=payload, headers={"Authorization": "Bearer bench-key"}
    )
    text = response.json()["choices"][0]["message"]["content"].strip()
    result = strip_leak(text)
    if should_fall_back(source, result):
        result = source
    elapsed = int((time.perf_counter() - started) * 1000)
    return {"processedText": result, "elapsedMs": elapsed, "modelId": body.modelId}
