// The certificate block of a web mapping: validity, expiry and issuer, in Beijing time.
"use strict";

const certificateTimeFormat = new Intl.DateTimeFormat("zh-CN", {
  timeZone: "Asia/Shanghai",
  year: "numeric",
  month: "2-digit",
  day: "2-digit",
  hour: "2-digit",
  minute: "2-digit",
  hourCycle: "h23",
});

const dayMilliseconds = 86400000;

// A certificate time in milliseconds, or NaN when it is missing, unreadable or the zero
// time (year 1), which the agent passes on for a time the server left out.
function certificateTime(text) {
  const milliseconds = Date.parse(text);
  if (Number.isNaN(milliseconds) || new Date(milliseconds).getUTCFullYear() <= 1) return NaN;
  return milliseconds;
}

function formatCertificateTime(milliseconds) {
  const parts = {};
  for (const part of certificateTimeFormat.formatToParts(new Date(milliseconds))) {
    parts[part.type] = part.value;
  }
  return `${parts.year}-${parts.month}-${parts.day} ${parts.hour}:${parts.minute}`;
}

function certificateLine(...children) {
  const line = document.createElement("span");
  line.append(...children);
  return line;
}

function mappingCertificate(mapping) {
  const block = document.createElement("div");
  block.className = "certificate-info";
  const certificate = mapping && mapping.certificate;
  const notAfter = certificate ? certificateTime(certificate.not_after) : NaN;
  if (!certificate || Number.isNaN(notAfter)) {
    block.textContent = "暂无证书信息";
    return block;
  }
  const notBefore = certificateTime(certificate.not_before);
  const now = Date.now();
  const remaining = notAfter - now;

  const status = document.createElement("span");
  if (remaining <= 0) {
    status.dataset.validity = "expired";
    status.textContent = "证书已过期";
  } else if (!Number.isNaN(notBefore) && notBefore > now) {
    status.dataset.validity = "pending";
    status.textContent = "证书尚未生效";
  } else {
    const expiring = remaining <= 14 * dayMilliseconds;
    status.dataset.validity = expiring ? "expiring" : "valid";
    const left = remaining < dayMilliseconds
      ? "剩余不足 1 天"
      : `剩余 ${Math.ceil(remaining / dayMilliseconds)} 天`;
    status.textContent = `${expiring ? "证书即将到期" : "证书有效"} · ${left}`;
  }

  const expiry = document.createElement("time");
  expiry.dateTime = certificate.not_after;
  expiry.textContent = formatCertificateTime(notAfter);
  const expiryLine = certificateLine("到期 ", expiry, "（北京时间）");
  const issuerLine = certificateLine(`签发机构 ${certificate.issuer || "未知"}`);

  if (!Number.isNaN(notBefore)) {
    block.title = `证书有效期自 ${formatCertificateTime(notBefore)}（北京时间）开始`;
  }
  block.append(status, expiryLine, issuerLine);
  return block;
}
