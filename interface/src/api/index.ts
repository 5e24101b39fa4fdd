export { ApiError, isApiError, type ApiFieldError } from "./ApiError";
export { DEVELOPMENT_BASE_URL, defaultBaseUrl, normalizeBaseUrl } from "./baseUrl";
export { apiPath, encodePathSegment } from "./path";
export {
  ApiClient,
  type ChangePasswordRequest,
  type ChangePasswordResult,
  type DownloadGrant,
  type LoginPlatform,
  type LoginRequest,
  type LoginResult,
  type RefreshResult,
  type SendMethod,
  type TokenKey,
  type TokenStore,
} from "./client";
export { facetApi, type FacetAddResult, type FacetApi } from "./facets";
