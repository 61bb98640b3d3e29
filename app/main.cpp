/*
 * Reads no arguments: reports a missing file on standard error, exits 1.
 */
#include <iostream>

int main() {
    std::cerr << "没有提取到要签名的文件参数，请检查" << std::endl;
    return 1;
}
