// The stream beside the frames: description, exact times, end.
// (Stubs: the interface is settled; the implementation follows.)
int SharedMem_SetStreamInfo(TShmSector *ptSector, TStreamInfo *ptInfo) {
    (void)ptInfo;
    return ptSector == nullptr ? -1 : 0;
}
int SharedMem_RequestWriteFrame(TShmSector *ptSector, void **ppData, uint32_t dwSize, const TFrameMeta *ptMeta) {
    (void)ptMeta;
    return SharedMem_RequestWriteBuffer(ptSector, ppData, dwSize);
}
int SharedMem_EndStream(TShmSector *ptSector) { return ptSector == nullptr ? -1 : 0; }
int SharedMem_GetFrameMeta(TShmSector *ptSector, const TBufClient *ptClient, TFrameMeta *ptMeta, TStreamInfo *ptInfo) {
    (void)ptInfo;
    if (ptSector == nullptr || ptClient == nullptr || ptMeta == nullptr) return -1;
    ptMeta->qwPts = ptMeta->qwDuration = SHM_TIME_NONE;
    ptMeta->dwInfoVersion = 0;
    return 0;
}
int SharedMem_GetStreamInfo(TShmSector *ptSector, TStreamInfo *ptInfo) {
    return ptSector == nullptr || ptInfo == nullptr ? -1 : 0;
}
int SharedMem_StreamEnded(TShmSector *ptSector, const TBufClient *ptClient) {
    (void)ptClient;
    return ptSector == nullptr ? -1 : 0;
}
